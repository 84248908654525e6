/*
 * Decodes PNG, JPEG, GIF and WebP bytes into one RGBA image form, and trims, shrinks, flattens and
 * re-encodes such images as PNG or JPEG. encodeArt runs the whole path: decodePicture picks a
 * decoder by the leading bytes, logos are trimmed, oversized pictures are scaled into the box for
 * their kind, and the result becomes a PNG for logos or a JPEG otherwise. Input already in the
 * target format that needed no change is returned byte for byte. The decoders check the pixel
 * count before they allocate the canvas, and the later steps rely on rgba holding exactly width ×
 * height × 4 bytes.
 */
#include "library/picture.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

// libpng and libjpeg report errors by longjmp. The functions that call setjmp below hold
// only plain locals; everything with a destructor lives in the caller's frame, which a
// longjmp never crosses, and is reached through a state struct.

namespace hp::library {
namespace {

// A message from a C library, kept in a fixed buffer so the error handlers never allocate.
struct Message {
  char text[200] = {};
  void set(const char* s) { std::snprintf(text, sizeof text, "%s", s ? s : "unknown error"); }
};

// The 64-bit parameters keep w * h from overflowing even for two sides near 2^31. Zero and
// negative sides are refused here too, and sizeError words the two cases differently.
bool tooLarge(std::int64_t w, std::int64_t h) { return w <= 0 || h <= 0 || w * h > kMaxPixels; }

Error sizeError(std::string_view what, std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0) return Error(fmt::format("{} has no pixels ({}×{})", what, w, h));
  return Error(fmt::format("{} too large ({}×{})", what, w, h));
}

// Looks at every fourth byte from index 3, the alpha samples, and stops at the first one below
// 255. An empty buffer counts as opaque.
bool measureOpaque(const std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 3; i < rgba.size(); i += 4)
    if (rgba[i] != 255) return false;
  return true;
}

// The precondition for all row arithmetic on an Image in the transforms and encoders. The sides
// are widened before multiplying so the product is not computed in int.
bool wellFormed(const Image& img) {
  return img.width > 0 && img.height > 0 &&
         img.rgba.size() == static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4;
}

// ---------------------------------------------------------------- PNG

struct PngRead {
  // Borrowed from the caller's bytes, which must outlive the decode. pos never exceeds size;
  // pngReadData depends on that.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  Message msg;
  // Tells decodePNG that the size check ended the decode, so it reports the dimensions rather than
  // msg, which stays empty in that case.
  bool sizeRefused = false;
  png_uint_32 width = 0, height = 0;
  bool hasAlpha = false;
  std::vector<std::uint8_t>* out = nullptr;
};

// Must not return to libpng, so it saves the text and jumps to the setjmp in pngDecode. The error
// pointer is the PngRead passed to png_create_read_struct.
void pngError(png_structp png, png_const_charp text) {
  static_cast<PngRead*>(png_get_error_ptr(png))->msg.set(text);
  png_longjmp(png, 1);
}
// Shared by the reader and the writer, whose error pointers have different types, so it must not
// touch the state.
void pngWarning(png_structp, png_const_charp) {}

// Delivers all n bytes or raises an error; a short read is never passed off as success. Comparing
// n with the remainder, rather than pos + n with size, cannot overflow.
void pngReadData(png_structp png, png_bytep dst, png_size_t n) {
  auto* st = static_cast<PngRead*>(png_get_io_ptr(png));
  if (st->size - st->pos < n) png_error(png, "file ends early");
  std::memcpy(dst, st->data + st->pos, n);
  st->pos += n;
}

// Returns true when st->out holds width × height RGBA pixels.
bool pngDecode(PngRead* st) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, pngError, pngWarning);
  if (!png) {
    st->msg.set("out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    st->msg.set("out of memory");
    return false;
  }
  // setjmp returns 0 now and non-zero when pngError jumps back. png and info were assigned before
  // this point and do not change until they are destroyed, so their values still hold after a
  // jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, st, pngReadData);
  // Our own size check speaks for the pixel count; libpng's default per-side limit would
  // refuse long strips that fit.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // Text and profile chunks are skipped anyway, but their decompression must stay small.
  png_set_chunk_malloc_max(png, 8 * 1024 * 1024);
  png_set_chunk_cache_max(png, 1000);
  png_read_info(png, info);

  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  st->width = w;
  st->height = h;
  // Refused before any pixel memory is requested. The sides are stored in st first because
  // decodePNG needs them for the message.
  if (tooLarge(w, h)) {
    st->sizeRefused = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  int colorType = png_get_color_type(png, info);
  bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  st->hasAlpha = trns || (colorType & PNG_COLOR_MASK_ALPHA) != 0;

  // The transforms from here on bring every colour type to 8-bit RGBA. A 16-bit grey file without
  // tRNS, for example, goes from 2 bytes per pixel to 1, then 3 as RGB, then 4 with the filler.
  png_set_scale_16(png);
  png_set_packing(png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
  }
  if (trns) png_set_tRNS_to_alpha(png);
  // Without alpha in the file, a constant 0xFF becomes the fourth byte, which is why decodePNG can
  // call such a picture opaque without scanning it.
  if (!st->hasAlpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  // Gives 1 for a plain file and 7 for an interlaced one. It has to come before
  // png_read_update_info, which fixes the row layout for the chosen transforms.
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The loop below places rows exactly w * 4 bytes apart. A longer row would run into the next one
  // and, at the last row, past the buffer.
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(w) * 4) png_error(png, "unexpected pixel layout");

  // Sized before any row is read; a longjmp from here on leaves the vector to its owner.
  st->out->assign(static_cast<std::size_t>(w) * h * 4, 0);
  // The vector is not resized again, so this pointer holds for all passes. Each interlace pass
  // fills in more pixels of the same rows, so what earlier passes wrote must stay in place.
  std::uint8_t* pixels = st->out->data();
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, pixels + static_cast<std::size_t>(y) * w * 4, nullptr);
  // Reads on to the closing chunk, so a file cut off after its last row still fails as damaged.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Owns the pixel vector and the state, so both are destroyed normally whether pngDecode finishes
// or is left by a jump.
Result<Image> decodePNG(std::string_view bytes) {
  Image img;
  PngRead st;
  st.data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  st.size = bytes.size();
  st.out = &img.rgba;
  if (!pngDecode(&st)) {
    if (st.sizeRefused) return fail(sizeError("PNG", st.width, st.height));
    return failf("damaged PNG: {}", st.msg.text);
  }
  img.width = static_cast<int>(st.width);
  img.height = static_cast<int>(st.height);
  // An alpha channel that is 255 throughout still counts as opaque, which later lets encodePNG
  // write three channels instead of four.
  img.opaque = st.hasAlpha ? measureOpaque(img.rgba) : true;
  return img;
}

struct PngWrite {
  const Image* img = nullptr;
  std::string* out = nullptr;
  Message msg;
};

// Appends libpng's output to the string in PngWrite. bad_alloc is caught here so that it does not
// unwind through libpng's C frames, and is turned into a libpng error instead.
void pngWriteData(png_structp png, png_bytep src, png_size_t n) {
  auto* st = static_cast<PngWrite*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    st->out->append(reinterpret_cast<const char*>(src), n);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  // Outside the handler: a longjmp must not leave a live exception behind.
  if (failed) png_error(png, "out of memory");
}
// The output goes straight into a string, so there is nothing to flush.
void pngFlush(png_structp) {}

// The counterpart of pngError for writing. It cannot be shared, because the error pointer is a
// PngWrite here and msg lies at a different offset.
void pngWriteError(png_structp png, png_const_charp text) {
  static_cast<PngWrite*>(png_get_error_ptr(png))->msg.set(text);
  png_longjmp(png, 1);
}

bool pngEncode(PngWrite* st) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, pngWriteError, pngWarning);
  if (!png) {
    st->msg.set("out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    st->msg.set("out of memory");
    return false;
  }
  // After a jump the output string may hold part of a file; encodePNG drops it and returns only
  // the error.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const Image* img = st->img;
  png_set_write_fn(png, st, pngWriteData, pngFlush);
  // An opaque image is declared as RGB, so its alpha is not stored. This choice and the
  // png_set_filler call below must test the same flag, or libpng would misread the 4-byte rows.
  png_set_IHDR(png, info, img->width, img->height, 8, img->opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows stay RGBA in memory; for an RGB file libpng drops the fourth byte.
  if (img->opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
  const std::uint8_t* pixels = img->rgba.data();
  for (int y = 0; y < img->height; ++y)
    png_write_row(png, pixels + static_cast<std::size_t>(y) * img->width * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---------------------------------------------------------------- JPEG

// Progressive files may carry any number of scans, each a full pass over the coefficients;
// real pictures use a dozen or so.
constexpr int kMaxJpegScans = 200;

// Serves both directions: jpegDecode uses dinfo, progress, out and the colour flags, jpegEncode
// uses cinfo, img, quality and the encoded buffer. The error handlers get back to it from
// cinfo->err by a cast.
struct JpegState {
  jpeg_error_mgr err;  // first, so the library's pointer to it is a pointer to the whole
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  Message msg;
  bool sizeRefused = false;
  long width = 0, height = 0;
  // These two flags tell decodeJPEG that out holds CMYK samples rather than RGBA, and whether they
  // are stored inverted.
  bool cmyk = false;
  bool inverted = false;
  std::vector<std::uint8_t>* out = nullptr;
  unsigned char* encoded = nullptr;  // jpeg_mem_dest's buffer, freed by the caller
  unsigned long encodedSize = 0;
  const Image* img = nullptr;
  int quality = 0;
  // Here rather than in the frame that calls setjmp, where locals changed after it are
  // indeterminate once it returns again.
  jpeg_decompress_struct dinfo{};
  jpeg_compress_struct cinfo{};
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, because
// the setjmp branch destroys the codec object it is built from.
[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
  auto* st = reinterpret_cast<JpegState*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  st->msg.set(text);
  std::longjmp(st->jump, 1);
}

void jpegEmitMessage(j_common_ptr cinfo, int level) {
  // A file that ends early decodes to grey filler with only a warning; that is a damaged
  // file, not a picture. Other warnings (stray bytes between markers) are common and harmless.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpegErrorExit(cinfo);
}

// libjpeg calls this as it works through the data, also while it absorbs the scans of a
// progressive file. Scan 200 still passes and scan 201 ends the decode.
void jpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* st = reinterpret_cast<JpegState*>(cinfo->err);
    st->msg.set("too many scans");
    std::longjmp(st->jump, 1);
  }
}

bool jpegDecode(JpegState* st, const unsigned char* data, unsigned long size) {
  jpeg_decompress_struct& cinfo = st->dinfo;
  // jpeg_std_error fills in every handler, so the two replacements must follow it. All of this
  // precedes jpeg_create_decompress, which can itself report an error.
  cinfo.err = jpeg_std_error(&st->err);
  st->err.error_exit = jpegErrorExit;
  st->err.emit_message = jpegEmitMessage;
  // Set before the codec object is created, so a failure there lands here too. dinfo starts
  // zeroed, and destroying an object that has no memory manager yet does nothing.
  if (setjmp(st->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // This clears most of dinfo and sets up cinfo.mem, so the progress hook and the memory limit
  // below can only be set afterwards.
  jpeg_create_decompress(&cinfo);
  st->progress.progress_monitor = jpegProgress;
  cinfo.progress = &st->progress;
  // 536,870,912 bytes for libjpeg's own working arrays, such as the coefficient buffers of a
  // progressive file. The output pixels are allocated separately and do not count towards it.
  cinfo.mem->max_memory_to_use = 512L * 1024 * 1024;
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);

  st->width = cinfo.image_width;
  st->height = cinfo.image_height;
  if (tooLarge(cinfo.image_width, cinfo.image_height)) {
    st->sizeRefused = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // libjpeg converts the first three spaces to RGBA itself, with 255 as the fourth byte. It has no
  // path from CMYK to RGB, so those files come out as four CMYK samples, and decodeJPEG turns them
  // into RGBA in place.
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
      cinfo.out_color_space = JCS_EXT_RGBA;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      st->cmyk = true;
      // Photoshop writes CMYK inverted and says so in its APP14 marker.
      st->inverted = cinfo.saw_Adobe_marker;
      break;
    default:
      st->msg.set("unsupported colour space");
      jpeg_destroy_decompress(&cinfo);
      return false;
  }
  jpeg_start_decompress(&cinfo);
  // Both output spaces chosen above have four samples per pixel, and the stride below is built on
  // that.
  if (cinfo.output_components != 4) {
    st->msg.set("unexpected pixel layout");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 4;
  st->out->assign(stride * cinfo.output_height, 0);
  std::uint8_t* pixels = st->out->data();
  // jpeg_read_scanlines advances output_scanline, which is both the loop counter and the index of
  // the row to fill.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Runs jpegDecode and then finishes CMYK pictures, a step kept out of the function that calls
// setjmp.
Result<Image> decodeJPEG(std::string_view bytes) {
  Image img;
  JpegState st;
  st.out = &img.rgba;
  if (!jpegDecode(&st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) {
    if (st.sizeRefused) return fail(sizeError("JPEG", st.width, st.height));
    return failf("damaged JPEG: {}", st.msg.text);
  }
  img.width = static_cast<int>(st.width);
  img.height = static_cast<int>(st.height);
  if (st.cmyk) {
    // Converts in place, which works because CMYK and RGBA both take four bytes per pixel.
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
      unsigned c = img.rgba[i], m = img.rgba[i + 1], y = img.rgba[i + 2], k = img.rgba[i + 3];
      // Afterwards 255 means no ink in either case, so colour times black gives the light that
      // remains. For plain samples c = 55 and k = 127, the values become 200 and 128, and red is
      // (25600 + 127) / 255 = 100. Adding 127 rounds to nearest instead of down.
      if (!st.inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      img.rgba[i] = static_cast<std::uint8_t>((c * k + 127) / 255);
      img.rgba[i + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
      img.rgba[i + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
      img.rgba[i + 3] = 255;
    }
  }
  img.opaque = true;
  return img;
}

// Compresses RGBA rows into a buffer that libjpeg allocates and enlarges itself, since encoded
// starts null. The fourth byte of each pixel is ignored, so transparency has to be resolved
// beforehand, as encodeArt does with flatten.
bool jpegEncode(JpegState* st) {
  jpeg_compress_struct& cinfo = st->cinfo;
  cinfo.err = jpeg_std_error(&st->err);
  st->err.error_exit = jpegErrorExit;
  if (setjmp(st->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &st->encoded, &st->encodedSize);
  const Image* img = st->img;
  cinfo.image_width = static_cast<JDIMENSION>(img->width);
  cinfo.image_height = static_cast<JDIMENSION>(img->height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on in_color_space, so that is set first. They also install standard
  // quantisation tables, so jpeg_set_quality has to come after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, st->quality, TRUE);
  // Builds Huffman tables fitted to this picture, trading an extra pass over the data for a
  // smaller file.
  cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  std::size_t stride = static_cast<std::size_t>(img->width) * 4;
  // libjpeg's row type is not const, but compression only reads the rows.
  auto* pixels = const_cast<std::uint8_t*>(img->rgba.data());
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = pixels + stride * cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---------------------------------------------------------------- GIF

struct GifSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

// Unlike pngReadData this returns a short count at the end of the data, and giflib raises the
// error. A negative n is treated as 0, since converting it to size_t would make it huge.
int gifRead(GifFileType* gif, GifByteType* dst, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), src->size - src->pos);
  std::memcpy(dst, src->data + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

// Lets every early return in decodeGIF close the file through the unique_ptr. The close status is
// dropped, because the outcome is already decided by then.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

// GifErrorString returns null for a code it does not know.
Error gifError(int code) {
  const char* s = GifErrorString(code);
  return Error(fmt::format("damaged GIF: {}", s ? s : "unknown error"));
}

// The first frame only, drawn on a transparent canvas of the screen size the way a browser
// shows it before the animation moves on.
Result<Image> decodeGIF(std::string_view bytes) {
  GifSource src{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, gifRead, &err));
  if (!gif) return fail(gifError(err));
  int sw = gif->SWidth, sh = gif->SHeight;
  if (tooLarge(sw, sh)) return fail(sizeError("GIF", sw, sh));

  // Holds the value from the latest graphics control extension before the image. The initial
  // constant is -1, which no index from 0 to 255 can equal.
  int transparent = NO_TRANSPARENT_COLOR;
  // Walks the records up to the first image, which always ends the function with a picture or an
  // error. Reaching the terminator first means the file has no image.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return fail(gifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return fail("damaged GIF: no image in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return fail(gifError(gif->Error));
      // ext[0] is the length of the sub-block and its data starts at ext + 1. The control block
      // needs 4 bytes, so a shorter one is ignored.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // An extension is a chain of sub-blocks, ended when ext becomes null. It has to be read to
      // the end, or the next DGifGetRecordType would start in the middle of it.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return fail(gifError(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail(gifError(gif->Error));
    const GifImageDesc& d = gif->Image;
    // Rows are decoded one at a time, but a huge frame would still take long to decode.
    if (tooLarge(d.Width, d.Height)) return fail(sizeError("GIF frame", d.Width, d.Height));
    // A colour table belonging to the frame takes precedence over the global one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || !map->Colors) return fail("damaged GIF: no colour table");

    Image img;
    img.width = sw;
    img.height = sh;
    // Zero bytes are transparent black, so whatever the frame does not cover stays transparent.
    img.rgba.assign(static_cast<std::size_t>(sw) * sh * 4, 0);
    // One row at a time: a frame may be larger than the screen and is clipped to it.
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    // Copies the decoded line to its place on the canvas and drops what falls outside. With a
    // screen 100 wide and a frame 20 wide at Left 90, indices 0 to 9 are drawn and index 10
    // reaches x = 100 and stops. Transparent indices leave the canvas as it was.
    auto drawRow = [&](int row) {
      int y = d.Top + row;
      if (y < 0 || y >= sh) return;
      std::uint8_t* dst = img.rgba.data() + static_cast<std::size_t>(y) * sw * 4;
      for (int i = 0; i < d.Width; ++i) {
        int x = d.Left + i;
        if (x >= sw) break;
        int idx = line[static_cast<std::size_t>(i)];
        if (idx == transparent) continue;
        std::uint8_t* p = dst + static_cast<std::size_t>(x) * 4;
        if (idx < map->ColorCount) {
          const GifColorType& c = map->Colors[idx];
          p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue;
        } else {
          p[0] = p[1] = p[2] = 0;  // an index past the table: black, as browsers draw it
        }
        p[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4, then
      // 2, 6, then 1, 3, 5, 7, 9.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int row = kStart[pass]; row < d.Height; row += kStep[pass]) {
          // Rows that will be clipped are decoded as well, because the compressed stream can only
          // be read in sequence.
          if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return fail(gifError(gif->Error));
          drawRow(row);
        }
    } else {
      for (int row = 0; row < d.Height; ++row) {
        if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return fail(gifError(gif->Error));
        drawRow(row);
      }
    }
    img.opaque = measureOpaque(img.rgba);
    return img;
  }
}

// ---------------------------------------------------------------- WebP

Result<Image> decodeWebP(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  // Reads only the header, so the size is known before any pixel is decoded.
  VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &features);
  if (status != VP8_STATUS_OK) return failf("damaged WebP: header unreadable (status {})", static_cast<int>(status));
  // For an animation these are the canvas size, checked before the decoder allocates it.
  if (tooLarge(features.width, features.height)) return fail(sizeError("WebP", features.width, features.height));

  Image img;
  img.width = features.width;
  img.height = features.height;
  // A still picture is decoded straight into the final buffer, with its size passed along so the
  // decoder can check that the rows fit.
  if (!features.has_animation) {
    std::size_t stride = static_cast<std::size_t>(img.width) * 4;
    img.rgba.assign(stride * img.height, 0);
    if (!WebPDecodeRGBAInto(data, bytes.size(), img.rgba.data(), img.rgba.size(), static_cast<int>(stride)))
      return fail("damaged WebP: cannot decode");
    img.opaque = features.has_alpha ? measureOpaque(img.rgba) : true;
    return img;
  }

  WebPAnimDecoderOptions opts;
  // Fails when the libwebp headers used for the build and the linked library disagree on their
  // interface version.
  if (!WebPAnimDecoderOptionsInit(&opts)) return fail("WebP: decoder version mismatch");
  opts.color_mode = MODE_RGBA;
  opts.use_threads = 0;
  WebPData webp{data, bytes.size()};
  struct Deleter {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
  };
  // The decoder keeps referring to the input bytes, so they must outlive dec; the caller's view
  // covers the whole call.
  std::unique_ptr<WebPAnimDecoder, Deleter> dec(WebPAnimDecoderNew(&webp, &opts));
  if (!dec) return fail("damaged WebP: cannot read the animation");
  WebPAnimInfo info;
  // The copy below takes its length from img, so a canvas of another size would make it read the
  // wrong amount from the decoder's buffer.
  if (!WebPAnimDecoderGetInfo(dec.get(), &info) || static_cast<int>(info.canvas_width) != img.width ||
      static_cast<int>(info.canvas_height) != img.height)
    return fail("damaged WebP: inconsistent canvas size");
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || !frame)
    return fail("damaged WebP: cannot decode the first frame");
  // frame points to the full canvas inside the decoder and is gone once dec is destroyed, so the
  // pixels are copied out here.
  img.rgba.assign(frame, frame + static_cast<std::size_t>(img.width) * img.height * 4);
  img.opaque = measureOpaque(img.rgba);
  return img;
}

// ---------------------------------------------------------------- resampling

double catmullRom(double x) {
  // A cubic that is 1 at 0, falls to 0 at 1 and dips below zero before reaching 0 at 2. At 0.5 it
  // gives 0.5625 and at 1.5 it gives -0.0625. The negative part sharpens edges but can push sums
  // outside 0 to 255, hence clampByte.
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// For each output position, the first input index and the normalised weights of its taps.
struct Taps {
  // Output position i reads the inputs from first[i] up to, but not including, first[i] +
  // count[i]. Its weights start at i * width, and slots beyond count stay 0.
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // `width` per output position
  int width = 0;
};

// Builds the filter for one axis. For 400 inputs and 100 outputs the factor is 4, the support 8
// and the width 17. Output 10 is centred on 42 and reads inputs 34 to 49; output 0 is centred on 2
// and reads only 0 to 9, because its range is cut at the edge.
Taps makeTaps(int in, int out) {
  double factor = static_cast<double>(in) / out;
  // Shrinking widens the filter so every input pixel contributes, as image libraries do.
  double stretch = std::max(1.0, factor);
  double support = 2.0 * stretch;
  Taps t;
  t.width = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.first.resize(static_cast<std::size_t>(out));
  t.count.resize(static_cast<std::size_t>(out));
  t.weights.assign(static_cast<std::size_t>(out) * t.width, 0.0f);
  std::vector<double> w(static_cast<std::size_t>(t.width));
  for (int i = 0; i < out; ++i) {
    // Pixel centres lie at half positions, so both grids are aligned by centre, not by their first
    // pixel.
    double center = (i + 0.5) * factor;
    int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    int hi = std::min(in, static_cast<int>(std::ceil(center + support)));
    // Keeps the tap count within the slots reserved in w and in weights.
    hi = std::min(hi, lo + t.width);
    double sum = 0;
    for (int j = lo; j < hi; ++j) {
      w[static_cast<std::size_t>(j - lo)] = catmullRom((j + 0.5 - center) / stretch);
      sum += w[static_cast<std::size_t>(j - lo)];
    }
    t.first[static_cast<std::size_t>(i)] = lo;
    t.count[static_cast<std::size_t>(i)] = hi - lo;
    float* dst = &t.weights[static_cast<std::size_t>(i) * t.width];
    // Dividing by the sum makes the weights add up to 1, so flat areas keep their value, even at
    // the borders where part of the filter is cut off.
    for (int j = 0; j < hi - lo; ++j)
      dst[j] = static_cast<float>(sum != 0 ? w[static_cast<std::size_t>(j)] / sum : 0);
  }
  return t;
}

// Rounds to nearest and then limits the filter's overshoot: 258.4 becomes 255 and -3.2 becomes 0.
std::uint8_t clampByte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// ---------------------------------------------------------------- public

Result<Decoded> decodePicture(std::string_view bytes) {
  // The length test comes first because substr throws when the offset lies past the end.
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
  };
  Decoded d;
  Result<Image> img;
  // The format is decided by the content alone. For WebP, the four bytes between RIFF and WEBP
  // hold a length that varies, so they are skipped.
  if (starts("\x89PNG\r\n\x1a\n")) {
    d.format = PictureFormat::PNG;
    img = decodePNG(bytes);
  } else if (starts("\xff\xd8\xff")) {
    d.format = PictureFormat::JPEG;
    img = decodeJPEG(bytes);
  } else if (starts("GIF87a") || starts("GIF89a")) {
    d.format = PictureFormat::GIF;
    img = decodeGIF(bytes);
  } else if (starts("RIFF") && starts("WEBP", 8)) {
    d.format = PictureFormat::WebP;
    img = decodeWebP(bytes);
  } else {
    return fail("not a picture format I know");
  }
  if (!img) return fail(std::move(img).error());
  d.image = std::move(*img);
  return d;
}

// Cuts the image to the rectangle around its visible pixels. When there is nothing to cut, the
// input comes back with changed set to false, which lets encodeArt keep the original file.
Trimmed trimTransparent(const Image& img) {
  if (img.opaque || !wellFormed(img)) return {img, false};
  // The bounds start inverted, so the first visible pixel sets all four. If right is still -1
  // after the scan, no pixel was visible.
  int left = img.width, right = -1, top = img.height, bottom = -1;
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* row = img.rgba.data() + static_cast<std::size_t>(y) * img.width * 4;
    for (int x = 0; x < img.width; ++x) {
      // Alpha of 7 or less counts as empty, so a barely visible haze around a logo does not keep
      // the margin.
      if (row[static_cast<std::size_t>(x) * 4 + 3] < 8) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {img, false};
  int w = right - left + 1, h = bottom - top + 1;
  // A result narrower than 16 or lower than 8 pixels is given up and the whole image kept.
  if ((w == img.width && h == img.height) || w < 16 || h < 8) return {img, false};
  Image out;
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = img.rgba.data() + (static_cast<std::size_t>(top + y) * img.width + left) * 4;
    std::memcpy(out.rgba.data() + static_cast<std::size_t>(y) * w * 4, src, static_cast<std::size_t>(w) * 4);
  }
  // The cut can remove every transparent pixel, so opacity is measured again instead of carried
  // over.
  out.opaque = measureOpaque(out.rgba);
  return {std::move(out), true};
}

// Only ever shrinks: an image that fits the box already, or one that is malformed, is returned as
// it is.
Image scaleToFit(const Image& img, int boxWidth, int boxHeight) {
  if (!wellFormed(img) || boxWidth <= 0 || boxHeight <= 0) return img;
  if (img.width <= boxWidth && img.height <= boxHeight) return img;
  // The tighter side decides, which preserves the proportions. For 1200×900 in an 800×400 box the
  // ratios are 0.667 and 0.444, so the result is 533×400.
  double scale = std::min(static_cast<double>(boxWidth) / img.width, static_cast<double>(boxHeight) / img.height);
  // The minimum of 1 matters for thin strips: 10000×3 in an 800×400 box scales the height to 0.24,
  // which would round to 0.
  int ow = std::max(1, static_cast<int>(std::floor(img.width * scale + 0.5)));
  int oh = std::max(1, static_cast<int>(std::floor(img.height * scale + 0.5)));

  Taps tx = makeTaps(img.width, ow), ty = makeTaps(img.height, oh);
  Image out;
  out.width = ow;
  out.height = oh;
  out.rgba.resize(static_cast<std::size_t>(ow) * oh * 4);
  // Premultiplied, so colour under transparent pixels does not bleed into the edges. Each
  // output row filters the input columns first into one row, which keeps the working memory
  // at a row however large the source.
  std::vector<float> column(static_cast<std::size_t>(img.width) * 4);
  std::size_t inStride = static_cast<std::size_t>(img.width) * 4;
  for (int oy = 0; oy < oh; ++oy) {
    // The row is reused and accumulated into, so it must be cleared for each output row.
    std::fill(column.begin(), column.end(), 0.0f);
    const float* wy = &ty.weights[static_cast<std::size_t>(oy) * ty.width];
    int y0 = ty.first[static_cast<std::size_t>(oy)];
    for (int k = 0; k < ty.count[static_cast<std::size_t>(oy)]; ++k) {
      const std::uint8_t* src = img.rgba.data() + static_cast<std::size_t>(y0 + k) * inStride;
      float w = wy[k];
      for (std::size_t x = 0; x < inStride; x += 4) {
        float a = src[x + 3];
        float pa = a * (1.0f / 255.0f);
        // Colour is weighted by alpha while alpha keeps its 0 to 255 scale: red 200 at alpha 51
        // contributes 40. The division further down reverses this, 40 × 255 / 51 = 200.
        column[x] += w * src[x] * pa;
        column[x + 1] += w * src[x + 1] * pa;
        column[x + 2] += w * src[x + 2] * pa;
        column[x + 3] += w * a;
      }
    }
    std::uint8_t* dst = out.rgba.data() + static_cast<std::size_t>(oy) * ow * 4;
    for (int ox = 0; ox < ow; ++ox) {
      const float* wx = &tx.weights[static_cast<std::size_t>(ox) * tx.width];
      int x0 = tx.first[static_cast<std::size_t>(ox)];
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < tx.count[static_cast<std::size_t>(ox)]; ++k) {
        const float* p = &column[static_cast<std::size_t>(x0 + k) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += wx[k] * p[c];
      }
      std::uint8_t a = clampByte(acc[3]);
      std::uint8_t* q = dst + static_cast<std::size_t>(ox) * 4;
      // A pixel that rounds to fully transparent has no meaningful colour, and dividing by an
      // alpha near zero would blow up noise.
      if (a == 0) {
        q[0] = q[1] = q[2] = q[3] = 0;
        continue;
      }
      float unpremultiply = 255.0f / acc[3];  // acc[3] ≥ 0.5 since it did not round to 0
      for (int c = 0; c < 3; ++c) q[c] = clampByte(acc[c] * unpremultiply);
      q[3] = a;
    }
  }
  out.opaque = measureOpaque(out.rgba);
  return out;
}

// Blends each pixel over a fixed dark colour and returns a fully opaque image. Red 255 at alpha
// 128 becomes (255 × 128 + 11 × 127 + 127) / 255 = 133. Opaque input is returned unchanged.
Image flatten(const Image& img) {
  if (img.opaque || !wellFormed(img)) return img;
  static constexpr unsigned kBackground[3] = {11, 14, 19};
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.rgba.resize(img.rgba.size());
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    unsigned a = img.rgba[i + 3];
    for (int c = 0; c < 3; ++c)
      out.rgba[i + c] = static_cast<std::uint8_t>((img.rgba[i + c] * a + kBackground[c] * (255 - a) + 127) / 255);
    out.rgba[i + 3] = 255;
  }
  out.opaque = true;
  return out;
}

// The size check matters because pngEncode derives its row pointers from width and height alone.
Result<std::string> encodePNG(const Image& img) {
  if (!wellFormed(img)) return failf("encode PNG: malformed image ({}×{}, {} bytes)", img.width, img.height, img.rgba.size());
  std::string out;
  PngWrite st;
  st.img = &img;
  st.out = &out;
  if (!pngEncode(&st)) return failf("encode PNG: {}", st.msg.text);
  return out;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  if (!wellFormed(img)) return failf("encode JPEG: malformed image ({}×{}, {} bytes)", img.width, img.height, img.rgba.size());
  JpegState st;
  st.img = &img;
  // Quality outside libjpeg's range of 1 to 100 is brought to the nearest end rather than refused.
  st.quality = std::clamp(quality, 1, 100);
  bool ok = jpegEncode(&st);
  std::string out;
  // encodedSize is final only after jpeg_finish_compress, so the buffer is copied on success
  // alone.
  if (ok) out.assign(reinterpret_cast<const char*>(st.encoded), st.encodedSize);
  std::free(st.encoded);
  if (!ok) return failf("encode JPEG: {}", st.msg.text);
  return out;
}

// An unknown kind gets the largest box, the hero's: nothing is cut down more than it would
// be for any known kind.
ArtBox artBox(std::string_view kind) {
  // The boxes are upper limits, not target sizes. A 1000×1000 cover becomes 600×600, since
  // scaleToFit keeps the shape. Kinds must match exactly, including case.
  if (kind == "cover") return {600, 900};
  if (kind == "wide") return {960, 540};
  if (kind == "logo") return {800, 400};
  return {1920, 1080};
}

// Every failure is returned as ErrNotAvailable with a suffix that names the stage, so callers can
// treat all of them alike.
Result<EncodedArt> encodeArt(std::string_view kind, std::string_view bytes) {
  auto decoded = decodePicture(bytes);
  if (!decoded) return fail(ErrNotAvailable.withSuffix("not an image (" + decoded.error().message() + ")"));
  // Only the image is moved out; decoded->format is still needed below to decide whether the
  // original bytes can be kept.
  Image img = std::move(decoded->image);
  // Applies to the picture as delivered. A logo trimmed afterwards may end up smaller, down to the
  // 16×8 that trimTransparent allows.
  if (img.width < 32 || img.height < 32) return fail(ErrNotAvailable.withSuffix("image too small"));

  bool logo = kind == "logo";
  // Records whether the pixels still match the input bytes. Once set, the original file can no
  // longer be returned.
  bool changed = false;
  if (logo) {
    Trimmed t = trimTransparent(img);
    if (t.changed) {
      img = std::move(t.image);
      changed = true;
    }
  }
  // Compared after trimming, so a 1600×400 logo whose visible part is 700×300 fits its box and is
  // not scaled.
  ArtBox box = artBox(kind);
  if (img.width > box.width || img.height > box.height) {
    img = scaleToFit(img, box.width, box.height);
    changed = true;
  }

  // Encoding a picture that decoded is not something a retry fixes either.
  auto encodeFailed = [](const Error& e) { return fail(ErrNotAvailable.withSuffix("cannot encode (" + e.message() + ")")); };
  if (logo) {
    // Logos stay PNG to keep their transparency. An untouched one is copied as it came, which
    // saves a needless re-encode.
    if (decoded->format == PictureFormat::PNG && !changed) return EncodedArt{std::string(bytes), ".png"};
    auto png = encodePNG(img);
    if (!png) return encodeFailed(png.error());
    return EncodedArt{std::move(*png), ".png"};
  }
  // Passing an untouched JPEG through avoids a second lossy compression.
  if (decoded->format == PictureFormat::JPEG && !changed) return EncodedArt{std::string(bytes), ".jpg"};
  // JPEG has no alpha and jpegEncode ignores the fourth byte, so without flatten the hidden colour
  // of transparent pixels would show.
  auto jpg = encodeJPEG(flatten(img), 86);
  if (!jpg) return encodeFailed(jpg.error());
  return EncodedArt{std::move(*jpg), ".jpg"};
}

}  // namespace hp::library

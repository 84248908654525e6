/*
 * Exercises picture decoding, trimming, scaling, flattening and encoding on pictures built in
 * memory, so no sample files are needed. Expected images come from per-pixel functions, while the
 * input bytes come from the module's own encoders or from small writers that drive libpng,
 * libjpeg, giflib and libwebp directly. Oversized inputs are made by patching the size fields of
 * small real files. Helpers that return a value report trouble with non-fatal checks and hand back
 * something empty, so tests assert sizes where a later pixel read depends on them. The art tests
 * decode the stored bytes again and judge that result.
 */
#include "library/picture.h"

#include <gtest/gtest.h>

#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace hp::library {
namespace {

using RGBA = std::array<std::uint8_t, 4>;

// Calls `at` once per pixel, row by row, and measures `opaque` from the alphas it returns. Image
// equality includes that flag, so comparing a decoded picture with one made here also checks the
// decoder's flag.
Image makeImage(int w, int h, const std::function<RGBA(int, int)>& at) {
  Image img;
  img.width = w;
  img.height = h;
  // The cast comes first so that the whole product is computed as std::size_t rather than int.
  img.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  bool opaque = true;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      RGBA p = at(x, y);
      std::memcpy(&img.rgba[(static_cast<std::size_t>(y) * w + x) * 4], p.data(), 4);
      opaque = opaque && p[3] == 255;
    }
  img.opaque = opaque;
  return img;
}

// The result counts as opaque exactly when c[3] is 255 (or the picture has no pixels).
Image solid(int w, int h, RGBA c) {
  return makeImage(w, h, [&](int, int) { return c; });
}

// Does no range check, so x and y must lie inside the picture. In a 20 pixel wide image, (5, 3)
// starts at byte (3 × 20 + 5) × 4 = 260.
RGBA pixel(const Image& img, int x, int y) {
  RGBA p;
  std::memcpy(p.data(), &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4], 4);
  return p;
}

// Colours after a lossy round trip.
void expectNear(RGBA got, RGBA want, int tolerance, const std::string& where) {
  // Alpha is channel 3 and gets the same tolerance as the colours.
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(got[c], want[c], tolerance) << where << " channel " << c;
}

// EXPECT is used because gtest's ASSERT macros return void and can't be used in a function with a
// result. The message, and with it r.error(), is evaluated only when the check fails.
std::string png(const Image& img) {
  auto r = encodePNG(img);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

std::string jpeg(const Image& img, int quality = 90) {
  auto r = encodeJPEG(img, quality);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

// Also checks the format that was recognised. After a decode failure the caller gets a 0 × 0 image
// with no pixels, so a size assertion should stand before any call to pixel().
Image decode(std::string_view bytes, PictureFormat want) {
  auto r = decodePicture(bytes);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  EXPECT_EQ(r->format, want);
  return r->image;
}

// --- writers for what the module's own encoders do not produce

// A PNG of any colour type and depth; `samples(x, y)` gives a pixel's samples at that depth.
struct PngLayout {
  // Colour type and depth stay the first two members because several cases set them by position.
  int colorType;
  int bitDepth;
  bool interlace = false;
  // Left empty, no PLTE chunk is written.
  std::vector<png_color> palette = {};
  std::vector<png_byte> trnsAlpha = {};  // palette images
  // Used only when hasTrnsKey is set, since an all-zero key is itself a valid colour.
  png_color_16 trnsKey = {};             // grey / RGB images
  bool hasTrnsKey = false;
};

// Packs the samples into PNG rows itself and leaves only compression, filtering and interlacing to
// libpng. `samples` must return as many values as the colour type has channels, each fitting in
// bitDepth bits, or the rows get the wrong length or content.
std::string writePng(int w, int h, const PngLayout& layout, const std::function<std::vector<unsigned>(int, int)>& samples) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Rows packed before setjmp: a longjmp then crosses only libpng's own frames.
  std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    std::vector<png_byte>& row = rows[static_cast<std::size_t>(y)];
    // A bit queue: new samples enter at the low end and full bytes leave from the top of the nbits
    // still pending. Bits already written are not cleared; they shift upwards and the cast to
    // png_byte cuts them off.
    unsigned long long bits = 0;
    int nbits = 0;
    for (int x = 0; x < w; ++x)
      for (unsigned s : samples(x, y)) {
        // The sample is not masked, so a value too big for the depth would spill into its
        // neighbour. Two 4-bit samples 1 and 2 make 0x12, which leaves as one byte.
        bits = (bits << layout.bitDepth) | s;
        nbits += layout.bitDepth;
        // A loop rather than a single test, because a 16-bit sample yields two bytes. 0x1234 gives
        // 0x12 and then 0x34, the big-endian order PNG requires.
        while (nbits >= 8) {
          row.push_back(static_cast<png_byte>(bits >> (nbits - 8)));
          nbits -= 8;
        }
      }
    // A row has to end on a byte boundary, so leftover bits move to the high end and zeros fill
    // the rest. With 13 one-bit pixels, 5 bits remain and are shifted left by 3.
    if (nbits > 0) row.push_back(static_cast<png_byte>(bits << (8 - nbits)));
  }
  // libpng wants an array of row pointers. They point into `rows`, which must not change until the
  // image is written.
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  // setjmp returns 0 on the direct call. If a later libpng call fails, control jumps back here
  // with a nonzero value, and the write structures are freed before returning an empty string.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test picture";
    return {};
  }
  // `out` travels through libpng as its I/O pointer, so each block of output is appended to the
  // string.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      nullptr);
  // The header has to be set before the palette, whose allowed length libpng checks against the
  // colour type and depth.
  png_set_IHDR(png, info, w, h, layout.bitDepth, layout.colorType, layout.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty())
    png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  // The list may be shorter than the palette; PNG treats the entries beyond its end as fully
  // opaque.
  if (!layout.trnsAlpha.empty())
    png_set_tRNS(png, info, layout.trnsAlpha.data(), static_cast<int>(layout.trnsAlpha.size()), nullptr);
  if (layout.hasTrnsKey) png_set_tRNS(png, info, nullptr, 0, &layout.trnsKey);
  png_write_info(png, info);
  // Takes all rows at once and, for an interlaced file, makes the seven Adam7 passes over them
  // itself. That is why the rows are kept in memory until here.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A JPEG from raw samples in `space` (grey or CMYK), with or without Adobe's marker.
std::string writeJpeg(int w, int h, J_COLOR_SPACE space, int components, bool adobe, const std::vector<std::uint8_t>& samples) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The standard libjpeg error handler ends the process on a fatal error, so the calls below have
  // no failure path.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows this buffer. The pointer and size are final only after
  // jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // Reads in_color_space, so the input fields above must be filled in first.
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, space);
  // Must come after jpeg_set_colorspace, which makes its own choice about the marker and turns it
  // on for CMYK.
  cinfo.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // JSAMPROW isn't const, but the compressor only reads the row. `samples` must hold w × h ×
    // components bytes without padding between rows.
    JSAMPROW row = const_cast<std::uint8_t*>(&samples[static_cast<std::size_t>(cinfo.next_scanline) * w * components]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buf), size);
  // The buffer came from malloc inside libjpeg and outlives jpeg_destroy_compress, so it is freed
  // here once copied.
  std::free(buf);
  return out;
}

// Position and size are in screen pixels, while `index` receives coordinates relative to the
// frame's own top left corner.
struct GifFrame {
  int left, top, width, height;
  // The number of colours must be a power of two, as GifMakeMapObject returns null for other
  // counts.
  std::vector<GifColorType> palette;  // local colour table
  int transparent;                    // -1: none
  bool interlace;
  // Has to return an entry of the local palette, or the transparent index.
  std::function<int(int, int)> index;
};

// Writes the file piece by piece with giflib's low-level calls, which put out records in the order
// they are made: screen, then for each frame its control block, descriptor and lines.
std::string writeGif(int screenW, int screenH, const std::vector<GifFrame>& frames) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out,
                              [](GifFileType* g, const GifByteType* d, int n) {
                                static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(d), n);
                                return n;
                              },
                              &err);
  EXPECT_NE(gif, nullptr);
  // Selects GIF89a, the version that has graphics control extensions. It must come before the
  // screen descriptor, because that call writes the version tag.
  EGifSetGifVersion(gif, true);
  // The global colours differ from the frames' local ones, so a decoder that picks the wrong table
  // shows black and grey where the test expects red and blue.
  GifColorType grey[2] = {{0, 0, 0}, {128, 128, 128}};
  ColorMapObject* global = GifMakeMapObject(2, grey);
  EXPECT_EQ(EGifPutScreenDesc(gif, screenW, screenH, 8, 0, global), GIF_OK);
  for (const GifFrame& f : frames) {
    // A graphics control extension applies to the image that follows it, so it is written before
    // the frame's descriptor.
    GraphicsControlBlock gcb{.DisposalMode = DISPOSAL_UNSPECIFIED, .UserInputFlag = false, .DelayTime = 10,
                             .TransparentColor = f.transparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_OK);
    ColorMapObject* local = GifMakeMapObject(static_cast<int>(f.palette.size()), f.palette.data());
    EXPECT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, local), GIF_OK);
    GifFreeMapObject(local);
    std::vector<int> order;
    if (f.interlace) {
      // The interlace flag only marks the file; giflib stores lines as they arrive, so the four
      // passes are spelled out. A frame 9 rows high is stored as 0, 8, 4, 2, 6, 1, 3, 5, 7.
      const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < f.height; y += step[pass]) order.push_back(y);
    } else {
      for (int y = 0; y < f.height; ++y) order.push_back(y);
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(f.width));
    for (int y : order) {
      for (int x = 0; x < f.width; ++x) line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>(f.index(x, y));
      EXPECT_EQ(EGifPutLine(gif, line.data(), f.width), GIF_OK);
    }
  }
  GifFreeMapObject(global);
  // Closing writes the GIF trailer and frees `gif`, so `out` is complete only after this call.
  EXPECT_EQ(EGifCloseFile(gif, &err), GIF_OK);
  return out;
}

// The result is a whole file: a 12-byte RIFF/WEBP header followed by the picture chunk. libwebp's
// simple lossless call may change the colour of fully transparent pixels, so only their alpha can
// be compared afterwards.
std::string webpLossless(const Image& img) {
  std::uint8_t* out = nullptr;
  std::size_t n = WebPEncodeLosslessRGBA(img.rgba.data(), img.width, img.height, img.width * 4, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

// Writes the lowest `bytes` bytes of v, least significant first, and drops the rest. 39 in three
// bytes becomes 27 00 00.
void putLE(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// The size field counts the payload alone, without the byte that pads an odd payload. Five bytes
// of payload give a chunk of 4 + 4 + 5 + 1 = 14 bytes with size 5.
std::string riffChunk(std::string_view tag, std::string_view payload) {
  std::string c(tag);
  putLE(c, static_cast<std::uint32_t>(payload.size()), 4);
  c += payload;
  if (payload.size() % 2) c.push_back('\0');
  return c;
}

struct WebPFrame {
  // The container stores offsets divided by two, so an odd value would lose a pixel.
  int left, top;  // even
  Image image;
};

// An animated WebP container around lossless frames.
std::string webpAnimation(int canvasW, int canvasH, const std::vector<WebPFrame>& frames) {
  std::string vp8x;
  putLE(vp8x, 0x02 | 0x10, 4);  // animation, alpha
  // The format stores the canvas size minus one, so 40 × 30 is written as 39 and 29. Frame sizes
  // below follow the same rule.
  putLE(vp8x, static_cast<std::uint32_t>(canvasW - 1), 3);
  putLE(vp8x, static_cast<std::uint32_t>(canvasH - 1), 3);
  std::string anim;
  putLE(anim, 0, 4);  // background
  putLE(anim, 0, 2);  // loop forever
  std::string body = "WEBP" + riffChunk("VP8X", vp8x) + riffChunk("ANIM", anim);
  for (const WebPFrame& f : frames) {
    std::string anmf;
    putLE(anmf, static_cast<std::uint32_t>(f.left / 2), 3);
    putLE(anmf, static_cast<std::uint32_t>(f.top / 2), 3);
    putLE(anmf, static_cast<std::uint32_t>(f.image.width - 1), 3);
    putLE(anmf, static_cast<std::uint32_t>(f.image.height - 1), 3);
    putLE(anmf, 100, 3);  // duration
    anmf.push_back(0x02);  // no blending, no disposal
    // Skips "RIFF", the four size bytes and "WEBP", since a frame holds bare chunks instead of a
    // nested file.
    anmf += webpLossless(f.image).substr(12);  // the frame's VP8L chunk
    body += riffChunk("ANMF", anmf);
  }
  std::string file = "RIFF";
  // The RIFF size covers everything after this field, including the "WEBP" tag that starts `body`.
  putLE(file, static_cast<std::uint32_t>(body.size()), 4);
  return file + body;
}

// The CRC that PNG puts at the end of each chunk, computed bit by bit. 0u - (c & 1u) is all ones
// when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32(std::string_view s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Overwrites four existing bytes, so at + 4 must not exceed the string's length. 100000 is stored
// as 00 01 86 A0.
void putBE32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A valid PNG whose header claims w × h (the CRC is fixed up, so only the size is wrong).
std::string pngClaiming(std::uint32_t w, std::uint32_t h) {
  std::string s = png(solid(4, 4, {1, 2, 3, 255}));
  // The 8-byte signature, the chunk length and the IHDR tag take 16 bytes, which puts the width at
  // 16 and the height at 20.
  putBE32(s, 16, w);
  putBE32(s, 20, h);
  // The CRC covers the 4-byte tag and the 13 data bytes, so 17 bytes from offset 12, and sits
  // right behind them at 29. It has to be computed after both sizes are patched; otherwise the
  // file would be refused for its checksum and not for its size.
  putBE32(s, 29, crc32(std::string_view(s).substr(12, 17)));
  return s;
}

std::string jpegClaiming(std::uint16_t w, std::uint16_t h) {
  std::string s = jpeg(solid(16, 16, {1, 2, 3, 255}));
  // FF C0 marks a baseline frame header, so this relies on encodeJPEG not writing progressive
  // files, which use FF C2.
  std::size_t sof = s.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  // Behind the marker come two length bytes and one precision byte, then the height and only then
  // the width, both big-endian. JPEG headers carry no checksum that needs updating.
  s[sof + 5] = static_cast<char>(h >> 8), s[sof + 6] = static_cast<char>(h);
  s[sof + 7] = static_cast<char>(w >> 8), s[sof + 8] = static_cast<char>(w);
  return s;
}

// --- decoding

TEST(PictureDecode, RoundTripsTheModulesOwnEncodings) {
  // The factors keep each channel below 256 without wrapping. Alpha runs from 10 to 244, so no
  // pixel is fully clear or fully opaque.
  Image gradient = makeImage(40, 30, [](int x, int y) {
    return RGBA{static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 8), 200, static_cast<std::uint8_t>(x * 6 + 10)};
  });
  // PNG is lossless, so the whole image must match, including its `opaque` flag.
  EXPECT_EQ(decode(png(gradient), PictureFormat::PNG), gradient);

  Image opaque = solid(40, 30, {10, 200, 90, 255});
  Image fromPng = decode(png(opaque), PictureFormat::PNG);  // written as RGB
  EXPECT_EQ(fromPng, opaque);

  Image fromJpeg = decode(jpeg(opaque), PictureFormat::JPEG);
  ASSERT_EQ(fromJpeg.width, 40);
  ASSERT_EQ(fromJpeg.height, 30);
  EXPECT_TRUE(fromJpeg.opaque);
  expectNear(pixel(fromJpeg, 20, 15), {10, 200, 90, 255}, 3, "jpeg");

  // Alpha is ignored by the JPEG encoder, not mixed into the colour.
  Image seeThrough = decode(jpeg(solid(16, 16, {200, 40, 40, 0})), PictureFormat::JPEG);
  expectNear(pixel(seeThrough, 8, 8), {200, 40, 40, 255}, 3, "alpha ignored");
}

TEST(PictureDecode, PngColourTypesDepthsAndTransparency) {
  struct Case {
    std::string name;
    PngLayout layout;
    std::function<std::vector<unsigned>(int, int)> samples;
    // The expected pixel after conversion to 8-bit RGBA.
    std::function<RGBA(int, int)> want;
    bool opaque;
  };
  // A pattern that varies in both directions. The 16-bit cases multiply it by 257, which repeats
  // the byte in both halves (5 becomes 0x0505), so dropping the low byte and proper rounding both
  // give the original value back.
  auto v = [](int x, int y) { return static_cast<unsigned>((x * 13 + y * 29) % 256); };
  const Case cases[] = {
      {"grey 1-bit", {PNG_COLOR_TYPE_GRAY, 1}, [](int x, int y) { return std::vector<unsigned>{unsigned((x + y) % 2)}; },
       [](int x, int y) { std::uint8_t g = (x + y) % 2 ? 255 : 0; return RGBA{g, g, g, 255}; }, true},
      {"grey + alpha", {PNG_COLOR_TYPE_GRAY_ALPHA, 8}, [&](int x, int y) { return std::vector<unsigned>{v(x, y), 255u - v(x, y)}; },
       [&](int x, int y) { auto g = std::uint8_t(v(x, y)); return RGBA{g, g, g, std::uint8_t(255 - g)}; }, false},
      {"RGB 16-bit", {PNG_COLOR_TYPE_RGB, 16}, [&](int x, int y) { return std::vector<unsigned>{v(x, y) * 257, 0xFFFF, 0}; },
       [&](int x, int y) { return RGBA{std::uint8_t(v(x, y)), 255, 0, 255}; }, true},
      {"RGBA 16-bit", {PNG_COLOR_TYPE_RGB_ALPHA, 16}, [&](int x, int y) { return std::vector<unsigned>{0, v(x, y) * 257, 0xFFFF, 0x8080}; },
       [&](int x, int y) { return RGBA{0, std::uint8_t(v(x, y)), 255, 128}; }, false},
      {"palette 4-bit with tRNS",
       {.colorType = PNG_COLOR_TYPE_PALETTE, .bitDepth = 4, .palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, .trnsAlpha = {0, 100}},
       [](int x, int y) { return std::vector<unsigned>{unsigned((x + y) % 3)}; },
       [](int x, int y) {
         // The file lists alphas for two of the three colours, so the third is expected at 255.
         // The first keeps its red although it is fully clear.
         const RGBA p[] = {{255, 0, 0, 0}, {0, 255, 0, 100}, {0, 0, 255, 255}};
         return p[(x + y) % 3];
       },
       false},
      {"RGB with a transparent colour key",
       {.colorType = PNG_COLOR_TYPE_RGB, .bitDepth = 8, .trnsKey = {.index = 0, .red = 9, .green = 8, .blue = 7, .gray = 0}, .hasTrnsKey = true},
       [](int x, int y) { return x == 3 ? std::vector<unsigned>{9, 8, 7} : std::vector<unsigned>{9, 8, 6}; },
       [](int x, int y) { return x == 3 ? RGBA{9, 8, 7, 0} : RGBA{9, 8, 6, 255}; }, false},
      {"interlaced RGBA", {.colorType = PNG_COLOR_TYPE_RGB_ALPHA, .bitDepth = 8, .interlace = true},
       [&](int x, int y) { return std::vector<unsigned>{v(x, y), unsigned(x), unsigned(y), 255}; },
       [&](int x, int y) { return RGBA{std::uint8_t(v(x, y)), std::uint8_t(x), std::uint8_t(y), 255}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = 13, h = 11;  // odd sizes: partial bytes at low depths and every Adam7 pass
    Image got = decode(writePng(w, h, c.layout, c.samples), PictureFormat::PNG);
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    EXPECT_EQ(got, makeImage(w, h, c.want));
    // The interlaced case has an alpha channel yet expects true, because all its alphas are 255.
    // The flag can't be derived from the colour type alone.
    EXPECT_EQ(got.opaque, c.opaque);
  }
}

TEST(PictureDecode, JpegGreyAndCmyk) {
  const int w = 16, h = 16;
  Image grey = decode(writeJpeg(w, h, JCS_GRAYSCALE, 1, false, std::vector<std::uint8_t>(w * h, 77)), PictureFormat::JPEG);
  expectNear(pixel(grey, 5, 5), {77, 77, 77, 255}, 2, "grey");

  // Orange: C 0, M 0.5, Y 1, K 0.2 → about (204, 102, 0).
  std::vector<std::uint8_t> cmyk, inverted;
  // The samples are ink amounts. K = 51 leaves 255 × 0.8 = 204 for red, M = 128 halves that to
  // about 102 for green, and full yellow leaves no blue. The second buffer holds the same inks as
  // 255 minus each value.
  for (int i = 0; i < w * h; ++i) {
    std::uint8_t s[] = {0, 128, 255, 51};
    for (std::uint8_t b : s) cmyk.push_back(b), inverted.push_back(std::uint8_t(255 - b));
  }
  // Nothing but the Adobe marker tells a decoder that the samples are inverted. Each buffer is
  // paired with its matching marker setting, and both files must give the same orange.
  Image adobe = decode(writeJpeg(w, h, JCS_CMYK, 4, true, inverted), PictureFormat::JPEG);
  expectNear(pixel(adobe, 5, 5), {204, 102, 0, 255}, 4, "Adobe (inverted) CMYK");
  Image plain = decode(writeJpeg(w, h, JCS_CMYK, 4, false, cmyk), PictureFormat::JPEG);
  expectNear(pixel(plain, 5, 5), {204, 102, 0, 255}, 4, "plain CMYK");
  EXPECT_TRUE(adobe.opaque && plain.opaque);
}

TEST(PictureDecode, GifFirstFrameOnTheScreenCanvas) {
  for (bool interlace : {false, true}) {
    SCOPED_TRACE(interlace ? "interlaced" : "progressive");
    // The first frame covers part of the screen; index 2 is its transparent colour.
    GifFrame first{.left = 4, .top = 3, .width = 10, .height = 9,
                   .palette = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {9, 9, 9}}, .transparent = 2, .interlace = interlace,
                   .index = [](int x, int y) { return x == 0 ? 2 : (y % 2); }};
    // Covers the whole screen with an opaque colour, so the clear pixels checked below would be
    // filled if this frame were drawn as well.
    GifFrame second{.left = 0, .top = 0, .width = 20, .height = 16, .palette = {{1, 1, 1}, {2, 2, 2}},
                    .transparent = -1, .interlace = false, .index = [](int, int) { return 1; }};
    Image img = decode(writeGif(20, 16, {first, second}), PictureFormat::GIF);
    ASSERT_EQ(img.width, 20);
    ASSERT_EQ(img.height, 16);
    EXPECT_FALSE(img.opaque);
    EXPECT_EQ(pixel(img, 0, 0), (RGBA{0, 0, 0, 0})) << "outside the frame";
    // Screen column 4 is column 0 of the frame, where `index` returns the transparent entry 2.
    EXPECT_EQ(pixel(img, 4, 5), (RGBA{0, 0, 0, 0})) << "transparent index";
    EXPECT_EQ(pixel(img, 5, 3), (RGBA{255, 0, 0, 255}));
    // Screen row 4 is frame row 1, which is blue. In the interlaced file that row is stored sixth,
    // and a decoder keeping file order would show the red of row 8 here.
    EXPECT_EQ(pixel(img, 5, 4), (RGBA{0, 0, 255, 255}));
    // The frame ends at column 4 + 10 - 1 = 13 and row 3 + 9 - 1 = 11; one column further right
    // must be clear again.
    EXPECT_EQ(pixel(img, 13, 11), (RGBA{255, 0, 0, 255})) << "last pixel of the frame";
    EXPECT_EQ(pixel(img, 14, 11), (RGBA{0, 0, 0, 0}));
  }
}

TEST(PictureDecode, WebP) {
  Image img = makeImage(33, 17, [](int x, int y) {
    return RGBA{std::uint8_t(x * 7), std::uint8_t(y * 15), 99, std::uint8_t(x < 3 ? 0 : 255)};
  });
  Image got = decode(webpLossless(img), PictureFormat::WebP);
  ASSERT_EQ(got.width, 33);
  ASSERT_EQ(got.height, 17);
  EXPECT_FALSE(got.opaque);
  // Columns 0 to 2 are fully clear and their colour may not survive encoding, so exact comparison
  // starts at column 3.
  for (int x : {3, 20, 32}) EXPECT_EQ(pixel(got, x, 9), pixel(img, x, 9)) << x;
  EXPECT_EQ(pixel(got, 1, 1)[3], 0);

  EXPECT_TRUE(decode(webpLossless(solid(8, 8, {1, 2, 3, 255})), PictureFormat::WebP).opaque);
}

TEST(PictureDecode, WebPAnimationFirstFrame) {
  // The second frame would paint the whole canvas blue, so red inside the first frame and clear
  // pixels around it show that only the first was used.
  std::string anim = webpAnimation(40, 30, {{4, 6, solid(10, 8, {250, 0, 0, 255})}, {0, 0, solid(40, 30, {0, 0, 250, 255})}});
  Image img = decode(anim, PictureFormat::WebP);
  ASSERT_EQ(img.width, 40);
  ASSERT_EQ(img.height, 30);
  EXPECT_FALSE(img.opaque);
  EXPECT_EQ(pixel(img, 4, 6), (RGBA{250, 0, 0, 255}));
  // The frame's last pixel: 4 + 10 - 1 and 6 + 8 - 1.
  EXPECT_EQ(pixel(img, 13, 13), (RGBA{250, 0, 0, 255}));
  EXPECT_EQ(pixel(img, 14, 13)[3], 0) << "outside the first frame";
}

// Damaged, foreign or oversized files: a clear error, no crash and nothing leaked (the
// sanitizers watch), and never the "not available" mark on the decoder's own errors.
TEST(PictureDecode, RefusesBadInput) {
  std::string goodPng = png(makeImage(64, 64, [](int x, int y) { return RGBA{std::uint8_t(x * 4), std::uint8_t(y), 7, 200}; }));
  // Noise, so that most of the file is pixel data and half of it ends inside the scan.
  std::string goodJpeg = jpeg(makeImage(128, 128, [](int x, int y) { return RGBA{std::uint8_t(x * y * 7919 % 251), std::uint8_t(y), 7, 255}; }));
  std::string goodGif = writeGif(40, 40, {{.left = 0, .top = 0, .width = 40, .height = 40, .palette = {{1, 2, 3}, {4, 5, 6}},
                                           .transparent = -1, .interlace = false, .index = [](int x, int y) { return (x * y) % 2; }}});
  std::string goodWebp = webpLossless(makeImage(64, 64, [](int x, int y) { return RGBA{std::uint8_t(x * y), 2, 3, 255}; }));
  std::string goodAnim = webpAnimation(64, 64, {{0, 0, solid(64, 64, {1, 2, 3, 255})}, {0, 0, solid(64, 64, {3, 2, 1, 255})}});
  // The frame is tiny, but the canvas has 268,435,456 pixels, four times kMaxPixels. The limit
  // must be applied to the canvas and not just to the frame.
  std::string hugeAnim = webpAnimation(16384, 16384, {{0, 0, solid(64, 64, {1, 2, 3, 255})}});
  std::string hugeGif = goodGif;
  // The screen size follows the six-byte version tag, two bytes each for width and height.
  hugeGif[6] = hugeGif[7] = hugeGif[8] = hugeGif[9] = '\xff';  // 65535 × 65535 screen

  struct Case {
    std::string name;
    std::string bytes;
    std::string message;  // part of the error text
  };
  // The claimed sizes also test the arithmetic: 65000 × 65000 is 4,225,000,000, which doesn't fit
  // in a 32-bit int. The GIF without an image keeps 6 bytes of version tag, 7 of screen descriptor
  // and 6 of global colour table, then ends with the trailer.
  const Case cases[] = {
      {"empty", "", "not a picture format I know"},
      {"text", "<html>Not found</html>", "not a picture format I know"},
      {"PNG signature only", goodPng.substr(0, 8), "damaged PNG"},
      {"PNG cut in half", goodPng.substr(0, goodPng.size() / 2), "damaged PNG"},
      {"PNG with a broken pixel stream", [&] { std::string s = goodPng; s[s.size() / 2] ^= 0x55; return s; }(), "damaged PNG"},
      {"JPEG cut in half", goodJpeg.substr(0, goodJpeg.size() / 2), "damaged JPEG"},
      {"JPEG marker only", "\xff\xd8\xff", "damaged JPEG"},
      {"GIF cut in half", goodGif.substr(0, goodGif.size() / 2), "damaged GIF"},
      {"GIF without an image", goodGif.substr(0, 13 + 6) + ";", "damaged GIF"},
      {"WebP cut in half", goodWebp.substr(0, goodWebp.size() / 2), "damaged WebP"},
      {"WebP animation cut in half", goodAnim.substr(0, goodAnim.size() / 2), "damaged WebP"},
      {"RIFF of another kind", "RIFF\x10\0\0\0WAVEfmt ", "not a picture format I know"},
      {"PNG claiming 100000 × 100000", pngClaiming(100000, 100000), "PNG too large (100000×100000)"},
      {"PNG claiming a 2^31-1 wide strip", pngClaiming(0x7FFFFFFF, 1), "PNG too large"},
      {"JPEG claiming 65000 × 65000", jpegClaiming(65000, 65000), "JPEG too large (65000×65000)"},
      {"GIF claiming 65535 × 65535", hugeGif, "GIF too large (65535×65535)"},
      {"WebP animation on a 16384 × 16384 canvas", hugeAnim, "WebP too large (16384×16384)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodePicture(c.bytes);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message().find(c.message), std::string::npos) << d.error().message();
    EXPECT_FALSE(is(d.error(), ErrNotAvailable));

    // The same bytes go through encodeArt, which must add the ErrNotAvailable mark and carry the
    // decoder's own text unchanged inside its message.
    auto art = encodeArt("cover", c.bytes);
    ASSERT_FALSE(art);
    EXPECT_TRUE(is(art.error(), ErrNotAvailable));
    EXPECT_EQ(art.error().message(), "not available: not an image (" + d.error().message() + ")");
  }
}

// --- the picture operations

TEST(PictureTrim, KeepsTheVisibleRectangle) {
  struct Case {
    std::string name;
    int left, top, width, height;  // the visible rectangle in a 100 × 60 picture
    std::uint8_t alpha;            // its alpha; everything else is clear
    bool changed;
  };
  // The cases sit on both sides of each limit: 16 × 8 is cut while 15 wide or 7 high is not, and
  // alpha 8 counts as visible while 7 does not.
  const Case cases[] = {
      {"margins on every side", 10, 20, 30, 15, 255, true},
      {"faint but visible", 10, 20, 30, 15, 8, true},
      {"exactly 16 × 8", 50, 40, 16, 8, 255, true},
      {"too narrow", 10, 20, 15, 30, 255, false},
      {"too low", 10, 20, 30, 7, 255, false},
      {"alpha below 8 counts as clear", 10, 20, 30, 15, 7, false},
      {"nothing visible", 0, 0, 0, 0, 0, false},
      {"visible edge to edge", 0, 0, 100, 60, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = makeImage(100, 60, [&](int x, int y) {
      bool in = x >= c.left && x < c.left + c.width && y >= c.top && y < c.top + c.height;
      // Clear pixels carry colour (and a faint alpha) that must not count.
      return in ? RGBA{std::uint8_t(x), std::uint8_t(y), 1, c.alpha} : RGBA{255, 255, 255, 3};
    });
    Trimmed t = trimTransparent(img);
    EXPECT_EQ(t.changed, c.changed);
    if (!c.changed) {
      // A refused trim must hand back the full picture, not a partly cut one.
      EXPECT_EQ(t.image, img);
      continue;
    }
    ASSERT_EQ(t.image.width, c.width);
    ASSERT_EQ(t.image.height, c.height);
    // Red and green hold the source coordinates, so the two corner pixels prove which part was
    // copied. For 10, 20, 30, 15 they are (10, 20) and (39, 34).
    EXPECT_EQ(pixel(t.image, 0, 0), (RGBA{std::uint8_t(c.left), std::uint8_t(c.top), 1, c.alpha}));
    EXPECT_EQ(pixel(t.image, c.width - 1, c.height - 1),
              (RGBA{std::uint8_t(c.left + c.width - 1), std::uint8_t(c.top + c.height - 1), 1, c.alpha}));
    // The source has clear margins and isn't opaque, so the flag must be measured again for the
    // cut part.
    EXPECT_EQ(t.image.opaque, c.alpha == 255);
  }
  Image opaque = solid(100, 60, {1, 2, 3, 255});
  EXPECT_FALSE(trimTransparent(opaque).changed);
}

TEST(PictureScale, SizesKeepTheAspect) {
  struct Case {
    int w, h, boxW, boxH, wantW, wantH;
  };
  // The tighter side sets the scale: 2000 × 500 into 800 × 400 is limited by width to 0.4, giving
  // 200 rows. 3000 × 2 into 600 × 900 would give 0.4 of a row, which is raised to 1.
  const Case cases[] = {
      {1200, 1800, 600, 900, 600, 900},
      {2000, 500, 800, 400, 800, 200},
      {1000, 333, 500, 500, 500, 167},  // 166.5 rounds up
      {3000, 2, 600, 900, 600, 1},      // never below one pixel
      {600, 900, 600, 900, 600, 900},   // fits: untouched
      {10, 10, 600, 900, 10, 10},       // smaller: never enlarged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "×" << c.h << " into " << c.boxW << "×" << c.boxH);
    Image img = solid(c.w, c.h, {10, 20, 30, 255});
    Image out = scaleToFit(img, c.boxW, c.boxH);
    EXPECT_EQ(out.width, c.wantW);
    EXPECT_EQ(out.height, c.wantH);
    EXPECT_EQ(out.rgba.size(), static_cast<std::size_t>(c.wantW) * c.wantH * 4);
  }
}

TEST(PictureScale, FlatStaysFlatAndOpaqueStaysOpaque) {
  for (RGBA colour : {RGBA{200, 100, 50, 255}, RGBA{255, 255, 255, 255}, RGBA{30, 160, 250, 77}}) {
    Image out = scaleToFit(solid(301, 207, colour), 100, 100);
    ASSERT_EQ(out.width, 100);
    // The height is 207 × 100 / 301 = 68.8, rounded to 69. Exact equality requires filter weights
    // that sum to one at the borders too, and the colour with alpha 77 must come through without a
    // rounding error.
    EXPECT_EQ(out, solid(100, 69, colour)) << int(colour[0]);
  }
  // Sharp opaque edges ring with Catmull-Rom; the clamp keeps every value a byte and
  // alpha stays 255.
  Image stripes = makeImage(400, 300, [](int x, int) { return x % 2 ? RGBA{255, 255, 255, 255} : RGBA{0, 0, 0, 255}; });
  Image out = scaleToFit(stripes, 130, 130);
  EXPECT_TRUE(out.opaque);
  // Starts at the first alpha byte and steps from pixel to pixel.
  for (std::size_t i = 3; i < out.rgba.size(); i += 4) ASSERT_EQ(out.rgba[i], 255);
  // Stripes finer than the new pixels average out to grey; a filter not widened for the
  // reduction samples them and keeps (aliased) black and white.
  for (int x = 2; x < out.width - 2; ++x) ASSERT_NEAR(pixel(out, x, 40)[0], 128, 8) << x;
}

TEST(PictureScale, TransparentPixelsDoNotDarkenEdges) {
  // White dots on clear black: straight-alpha filtering would give grey fringes.
  Image img = makeImage(300, 300, [](int x, int y) {
    // Blocks of 5 × 7 pixels, about a third of them white. The clear ones are black underneath, so
    // any of their colour leaking in would show as grey.
    return (x / 5 + y / 7) % 3 == 0 ? RGBA{255, 255, 255, 255} : RGBA{0, 0, 0, 0};
  });
  Image out = scaleToFit(img, 70, 70);
  int visible = 0;
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      RGBA p = pixel(out, x, y);
      if (p[3] < 16) continue;  // tiny alpha leaves little precision for the colour
      ++visible;
      // White is the only visible colour in the source, so a partly covered pixel must have lower
      // alpha but stay white.
      ASSERT_GE(p[0], 250) << x << "," << y << " alpha " << int(p[3]);
    }
  // Keeps the loop from passing without checking anything. Roughly a third of the 4,900 output
  // pixels should be covered.
  EXPECT_GT(visible, 1000);
}

TEST(PictureFlatten, BlendsOverTheBackground) {
  Image img = makeImage(3, 1, [](int x, int) {
    // One fully clear, one half covered and one opaque pixel.
    const RGBA p[] = {{255, 0, 0, 0}, {255, 255, 255, 128}, {40, 50, 60, 255}};
    return p[x];
  });
  Image out = flatten(img);
  EXPECT_TRUE(out.opaque);
  EXPECT_EQ(pixel(out, 0, 0), (RGBA{11, 14, 19, 255}));
  // Red is 255 × 128 / 255 + 11 × 127 / 255, about 133.5, and blue comes to about 137.5. The
  // tolerance of 1 accepts either rounding.
  expectNear(pixel(out, 1, 0), {133, 135, 137, 255}, 1, "half");
  EXPECT_EQ(pixel(out, 2, 0), (RGBA{40, 50, 60, 255}));

  Image opaque = solid(4, 4, {1, 2, 3, 255});
  EXPECT_EQ(flatten(opaque), opaque);
}

TEST(PictureEncode, RefusesMalformedImages) {
  Image bad = solid(4, 4, {1, 2, 3, 255});
  // Leaves 63 bytes where 4 × 4 × 4 = 64 are needed, so an encoder trusting the dimensions would
  // read past the end.
  bad.rgba.pop_back();
  EXPECT_FALSE(encodePNG(bad));
  EXPECT_FALSE(encodeJPEG(bad, 80));
  // An empty image has a buffer of the right length for 0 × 0, so the size check alone wouldn't
  // refuse it.
  EXPECT_FALSE(encodePNG(Image{}));
  EXPECT_FALSE(encodeJPEG(Image{}, 80));
}

// --- art

struct Art {
  Image image;
  std::string bytes;
  std::string ext;
};

// Runs a source through encodeArt and decodes the stored bytes again, checking that the extension
// agrees with the real format. On failure it returns an empty Art.
Art art(std::string_view kind, const std::string& source) {
  auto r = encodeArt(kind, source);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  auto d = decodePicture(r->bytes);
  EXPECT_TRUE(d);
  if (!d) return {};
  EXPECT_EQ(d->format, r->ext == ".png" ? PictureFormat::PNG : PictureFormat::JPEG) << r->ext;
  return {d->image, r->bytes, r->ext};
}

TEST(PictureArt, Boxes) {
  EXPECT_EQ(artBox("cover").width, 600);
  EXPECT_EQ(artBox("cover").height, 900);
  EXPECT_EQ(artBox("wide").width, 960);
  EXPECT_EQ(artBox("wide").height, 540);
  EXPECT_EQ(artBox("hero").width, 1920);
  EXPECT_EQ(artBox("hero").height, 1080);
  EXPECT_EQ(artBox("logo").width, 800);
  EXPECT_EQ(artBox("logo").height, 400);
  // An unknown kind gets a box as wide as the hero one instead of an error.
  EXPECT_EQ(artBox("something new").width, 1920);
}

TEST(PictureArt, TooSmall) {
  struct Case {
    int w, h;
    bool ok;
  };
  // One short side is enough for refusal, and 32 itself is accepted.
  for (Case c : {Case{31, 500, false}, Case{500, 31, false}, Case{32, 32, true}}) {
    // Logos are trimmed and stored in another format than covers, so the minimum is checked for
    // both.
    for (std::string kind : {"cover", "logo"}) {
      SCOPED_TRACE(testing::Message() << kind << " " << c.w << "×" << c.h);
      auto r = encodeArt(kind, png(solid(c.w, c.h, {9, 9, 9, 255})));
      EXPECT_EQ(bool(r), c.ok);
      if (!r) {
        EXPECT_TRUE(is(r.error(), ErrNotAvailable));
        EXPECT_EQ(r.error().message(), "not available: image too small");
      }
    }
  }
}

TEST(PictureArt, JpegKinds) {
  Image photo = makeImage(1200, 1800, [](int x, int y) { return RGBA{std::uint8_t(x / 5), std::uint8_t(y / 8), 90, 255}; });
  Art big = art("cover", jpeg(photo));
  EXPECT_EQ(big.ext, ".jpg");
  EXPECT_EQ(big.image.width, 600);
  EXPECT_EQ(big.image.height, 900);
  // The scale is exactly one half, so output (300, 450) lies at source (600, 900). The tolerance
  // allows for two JPEG encodings and the resampling between them.
  expectNear(pixel(big.image, 300, 450), pixel(photo, 600, 900), 6, "centre");

  std::string fits = jpeg(solid(600, 900, {50, 60, 70, 255}));
  Art kept = art("cover", fits);
  // Encoding again would lose quality for nothing, so the source bytes themselves must come back.
  EXPECT_EQ(kept.bytes, fits);
  EXPECT_EQ(kept.ext, ".jpg");

  // A PNG that fits is still re-encoded: the kind is stored as JPEG, over the dark background.
  Image clearCorner = makeImage(600, 900, [](int x, int y) { return x < 50 && y < 50 ? RGBA{255, 255, 255, 0} : RGBA{200, 30, 30, 255}; });
  Art flat = art("cover", png(clearCorner));
  EXPECT_EQ(flat.ext, ".jpg");
  EXPECT_EQ(flat.image.width, 600);
  // The clear corner is white underneath, so an encoder that merely dropped the alpha would give
  // white here instead of the background.
  expectNear(pixel(flat.image, 10, 10), {11, 14, 19, 255}, 4, "clear corner");
  expectNear(pixel(flat.image, 300, 300), {200, 30, 30, 255}, 4, "body");

  // Other sources (GIF, WebP) become JPEG too, also when they fit.
  Art fromWebp = art("wide", webpLossless(solid(100, 50, {1, 200, 3, 255})));
  EXPECT_EQ(fromWebp.ext, ".jpg");
  // The wide box is 960 × 540, and a smaller picture must not be enlarged to it.
  EXPECT_EQ(fromWebp.image.width, 100);
}

TEST(PictureArt, Logos) {
  Art wide = art("logo", png(solid(2000, 500, {20, 40, 60, 255})));
  EXPECT_EQ(wide.ext, ".png");
  EXPECT_EQ(wide.image.width, 800);
  EXPECT_EQ(wide.image.height, 200);
  EXPECT_TRUE(wide.image.opaque);

  // An opaque yellow rectangle inside a clear border `margin` pixels wide; a margin of 0 gives a
  // fully opaque picture.
  auto framed = [](int w, int h, int margin) {
    return makeImage(w, h, [=](int x, int y) {
      bool in = x >= margin && x < w - margin && y >= margin && y < h - margin;
      return in ? RGBA{250, 200, 0, 255} : RGBA{0, 0, 0, 0};
    });
  };
  Art trimmed = art("logo", png(framed(500, 300, 100)));
  EXPECT_EQ(trimmed.image.width, 300);
  EXPECT_EQ(trimmed.image.height, 100);
  EXPECT_TRUE(trimmed.image.opaque);

  // Trimmed first, then fitted: 1600 × 1000 with 200 clear on each side → 1200 × 600 → 800 × 400.
  Art both = art("logo", png(framed(1600, 1000, 200)));
  // The width shows the order of the steps. Fitting the untrimmed 1600 × 1000 first would be
  // limited by height to 640 × 400.
  EXPECT_EQ(both.image.width, 800);
  EXPECT_EQ(both.image.height, 400);

  // Only columns 95 to 104 are visible, fewer than the 16 a trim needs. The picture also fits its
  // box, so nothing changes and the original bytes are kept.
  std::string narrow = png(makeImage(200, 100, [](int x, int) { return x >= 95 && x < 105 ? RGBA{1, 2, 3, 255} : RGBA{0, 0, 0, 0}; }));
  Art notTrimmed = art("logo", narrow);
  EXPECT_EQ(notTrimmed.bytes, narrow) << "visible part only 10 px wide";

  std::string fits = png(framed(300, 200, 0));
  // Already a PNG, within the box and with no border to trim, so it must be stored unchanged.
  EXPECT_EQ(art("logo", fits).bytes, fits);

  // A JPEG logo that fits is still stored as PNG.
  Art fromJpeg = art("logo", jpeg(solid(300, 100, {5, 6, 7, 255})));
  EXPECT_EQ(fromJpeg.ext, ".png");
  EXPECT_EQ(fromJpeg.image.width, 300);
}

}  // namespace
}  // namespace hp::library

// Build step: writes a C++ source holding every file of the built web app (web/dist) for
// embeddedWebFiles(): its bytes, its modification time, a tag of its content, and its gzip and
// Brotli forms compressed as small as the two can make them, so the server never compresses
// a page file itself.
// Usage: hp_embed_web <dist folder> <output .cpp>
#include <brotli/encode.h>
#include <libdeflate.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("read " + p.string());
  return ss.str();
}

std::string gzipMax(std::string_view data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  if (!c) throw std::runtime_error("gzip: out of memory");
  std::string out(libdeflate_gzip_compress_bound(c, data.size()), '\0');
  std::size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  if (n == 0) throw std::runtime_error("gzip: did not fit");
  out.resize(n);
  return out;
}

std::string brotliMax(std::string_view data) {
  std::size_t n = BrotliEncoderMaxCompressedSize(data.size());
  if (n == 0) n = data.size() + 1024;
  std::string out(n, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS,
                             BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &n,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli: failed");
  out.resize(n);
  return out;
}

// The first 128 bits of the content's SHA-256, in hex.
std::string contentTag(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr))
    throw std::runtime_error("sha256: failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 16; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Pictures, fonts and archives are compressed already; the text formats gain.
bool worthTrying(const fs::path& p) {
  static constexpr std::string_view packed[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".avif", ".woff",
                                                ".woff2", ".mp3", ".ogg", ".zip", ".gz", ".br"};
  auto ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(std::begin(packed), std::end(packed), ext) == std::end(packed);
}

// A coded form is kept only when it saves at least a twentieth: below that the plain bytes
// cost the phone about as much and the client's decoding nothing.
bool pays(std::string_view coded, std::string_view plain) { return coded.size() + plain.size() / 20 < plain.size(); }

void array(std::string& out, std::string_view name, std::string_view bytes) {
  out += "const unsigned char ";
  out += name;
  out += "[] = {";
  if (bytes.empty()) out += "0";
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n";
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  out += "};\n";
}

std::string cString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::cerr << "usage: hp_embed_web <dist folder> <output .cpp>\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path outPath = argv[2];

  std::vector<fs::path> files;
  if (fs::exists(dist / "index.html"))
    for (const auto& e : fs::recursive_directory_iterator(dist))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::string body, entries;
  std::size_t n = 0;
  for (const auto& f : files) {
    const std::string data = readAll(f);
    std::string gz, br;
    if (worthTrying(f) && !data.empty()) {
      gz = gzipMax(data);
      br = brotliMax(data);
      if (!pays(gz, data)) gz.clear();
      if (!pays(br, data)) br.clear();
    }
    const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::file_clock::to_sys(fs::last_write_time(f)).time_since_epoch())
                           .count();
    const std::string id = "f" + std::to_string(n++);
    array(body, id, data);
    array(body, id + "gz", gz);
    array(body, id + "br", br);
    entries += "    {" + cString(fs::relative(f, dist).generic_string()) + ", " + id + ", " + std::to_string(data.size()) +
               ", " + id + "gz, " + std::to_string(gz.size()) + ", " + id + "br, " + std::to_string(br.size()) + ", " +
               std::to_string(mtime) + "LL, \"" + contentTag(data) + "\"},\n";
  }

  std::string src = "// Generated from web/dist by hp_embed_web (src/server/embed_web.cpp); do not edit.\n"
                    "#include \"server/webfiles.h\"\n\n"
                    "namespace hp::server {\nnamespace {\n" +
                    body +
                    "\nstruct Entry {\n"
                    "  const char* path;\n"
                    "  const unsigned char* data;\n"
                    "  unsigned long size;\n"
                    "  const unsigned char* gzip;\n"
                    "  unsigned long gzipSize;\n"
                    "  const unsigned char* br;\n"
                    "  unsigned long brSize;\n"
                    "  long long mtime;\n"
                    "  const char* tag;\n"
                    "};\n"
                    "const Entry kEntries[] = {\n" +
                    entries +
                    "    {nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr},\n"
                    "};\n"
                    "std::string_view bytes(const unsigned char* p, unsigned long n) {\n"
                    "  return n ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();\n"
                    "}\n"
                    "}  // namespace\n\n"
                    "std::shared_ptr<const WebFiles> embeddedWebFiles() {\n"
                    "  static const std::shared_ptr<const WebFiles> files = [] {\n"
                    "    std::shared_ptr<WebFiles> fs;\n"
                    "    for (const Entry* e = kEntries; e->path; ++e) {\n"
                    "      if (!fs) fs = std::make_shared<WebFiles>();\n"
                    "      // An empty file keeps a view of its empty array, so it is still a file.\n"
                    "      std::string_view data(reinterpret_cast<const char*>(e->data), e->size);\n"
                    "      fs->add(e->path, WebFile{.data = data,\n"
                    "                               .modTime = fromUnixSeconds(e->mtime),\n"
                    "                               .gzip = bytes(e->gzip, e->gzipSize),\n"
                    "                               .br = bytes(e->br, e->brSize),\n"
                    "                               .etag = e->tag});\n"
                    "    }\n"
                    "    return fs && fs->find(\"index.html\") ? std::shared_ptr<const WebFiles>(fs) : nullptr;\n"
                    "  }();\n"
                    "  return files;\n"
                    "}\n\n"
                    "}  // namespace hp::server\n";

  // Only touch the output when it changes, so an unchanged dist rebuilds nothing.
  if (fs::exists(outPath) && readAll(outPath) == src) return 0;
  const fs::path tmp = outPath.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src;
    if (!out.good()) throw std::runtime_error("write " + tmp.string());
  }
  fs::rename(tmp, outPath);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "hp_embed_web: " << e.what() << "\n";
  return 1;
}

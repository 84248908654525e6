/*
 * Loads the master key from its file, or makes the file when there is none. Load reads the whole
 * file first: a missing one leads to createKey, any other trouble is returned as an error, and
 * bytes that were read are unprotected and checked for length. The file is written in only one
 * place, createKey, and only by exclusive creation, so an existing file is never overwritten.
 */
#include "keystore/keystore.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/keyprotect.h"
#include "platform/private_file.h"

namespace hp::keystore {
namespace fs = std::filesystem;

namespace {

struct KeyFile {
  bool absent = false;
  std::vector<std::uint8_t> bytes;
};

Result<KeyFile> readKeyFile(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // Tested before ec, which may be set for a missing file too. status follows links, so a dangling
  // link also counts as absent.
  if (st.type() == fs::file_type::not_found) return KeyFile{.absent = true, .bytes = {}};
  if (ec) return fail(ec.message());
  if (st.type() != fs::file_type::regular) return fail("not a regular file");

  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open the file");
  KeyFile out;
  char buf[4096];
  // The last, short read sets the fail bit but still delivers bytes, so gcount decides whether
  // there is a chunk left to append.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.bytes.insert(out.bytes.end(), buf, buf + in.gcount());
  }
  if (in.bad()) return fail("cannot read the file");
  return out;
}

Result<Key> createKey(const fs::path& path) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    const unsigned long code = ERR_get_error();
    // Drops what is left in OpenSSL's error queue, so that a later call does not report this
    // failure as its own.
    ERR_clear_error();
    char buf[256] = "random source failed";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return failf("keystore: generate key: {}", buf);
  }
  auto blob = platform::ProtectData(key, kProtectEntropy);
  if (!blob) return wrap(blob.error(), "keystore: protect key");

  // The key is already protected here, so the plain bytes never reach the file.
  auto file = platform::PrivateFile::CreateExclusive(path);
  if (!file) return wrap(file.error(), fmt::format("keystore: create {}", path.string()));
  auto written = file->Write(*blob);
  // Close even when the write failed: the handle must go before the file can be removed
  // everywhere, and a half-written key file would only ever fail to unlock.
  auto closed = file->Close();
  if (!written || !closed) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return wrap(!written ? written.error() : closed.error(), fmt::format("keystore: write {}", path.string()));
  }
  return key;
}

}  // namespace

Result<Key> Load(const fs::path& dataDir) {
  const fs::path path = dataDir / kKeyFile;
  auto file = readKeyFile(path);
  if (!file) return wrap(file.error(), fmt::format("keystore: read {}", path.string()));
  if (file->absent) return createKey(path);

  auto plain = platform::UnprotectData(file->bytes, kProtectEntropy);
  if (!plain) return wrap(plain.error(), fmt::format("keystore: unlock {}", path.string()));
  Key key{};
  // Checked before copying, since a longer plaintext would run past the end of the array. The
  // plaintext is wiped before either return.
  const bool rightLength = plain->size() == key.size();
  if (rightLength) std::copy(plain->begin(), plain->end(), key.begin());
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!rightLength) return failf("keystore: {} holds a key of the wrong length", path.string());
  return key;
}

}  // namespace hp::keystore

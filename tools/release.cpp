// Signs an update manifest for a built program:
//
//   hp_release --key KEY.pem --version 0.5.6 --url https://host/hearthplay [--notes TEXT]
//              [--published TEXT] PROGRAM          prints the manifest (JSON) on stdout
//   hp_release --key KEY.pem --public-key          prints the key's public half (Base64)
//
// KEY.pem is an Ed25519 private key in PEM, e.g. from `openssl genpkey -algorithm ed25519`.
// The manifest is checked with the public key before it is printed.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/files.h"
#include "update/update.h"

namespace {

// Exit status 2 marks a malformed command line; failWith returns 1 for a file, key, signing or
// size failure. Both write to stderr, so stdout carries nothing but a result.
int usage() {
  std::cerr << "usage: hp_release --key KEY.pem --version V --url URL [--notes TEXT] [--published TEXT] PROGRAM\n"
               "       hp_release --key KEY.pem --public-key\n";
  return 2;
}

int failWith(const std::string& what) {
  std::cerr << "hp_release: " << what << "\n";
  return 1;
}

// Returns the Base64 of the 32 raw public key bytes derived from the private key. An empty string
// is the one failure signal, both for text that doesn't parse and for a key of another type, such
// as RSA.
std::string publicKeyOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where later calls could
  // mistake them for their own.
  ERR_clear_error();
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return {};
  std::uint8_t raw[32];
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != 32) return {};
  return hp::base64Encode(std::span<const std::uint8_t>(raw, len));
}

// SHA-256 gives n = 32, so the result has 64 hex digits.
std::string sha256Hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return hp::hexEncode(std::span<const std::uint8_t>(d, n));
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::vector<std::string> rest;
  bool wantPublic = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--public-key") {
      wantPublic = true;
    } else if (a.starts_with("--")) {
      // Takes the next argument as the value whatever it looks like: "--notes --public-key" stores
      // a note. A repeated option keeps its last value.
      if (i + 1 >= argc) return usage();
      opt[a.substr(2)] = argv[++i];
    } else {
      rest.push_back(a);
    }
  }
  if (!opt.contains("key")) return usage();
  auto pem = hp::readFile(opt["key"]);
  if (!pem) return failWith(pem.error().message());
  const std::string pub = publicKeyOf(*pem);
  if (pub.empty()) return failWith(opt["key"] + " is not an Ed25519 private key in PEM");
  // Returns before the checks below, so this mode needs just --key.
  if (wantPublic) {
    std::cout << pub << "\n";
    return 0;
  }
  if (rest.size() != 1 || !opt.contains("version") || !opt.contains("url")) return usage();
  auto program = hp::readFile(rest[0]);
  if (!program) return failWith(program.error().message());

  hp::update::Manifest m;
  m.Version = opt["version"];
  m.URL = opt["url"];
  m.SHA256 = sha256Hex(*program);
  m.Size = static_cast<std::int64_t>(program->size());
  // For an option that wasn't given, operator[] yields an empty string, so notes and published may
  // be left out.
  m.Notes = opt["notes"];
  m.Published = opt["published"];
  // Signs m as it stands, so the fields above must be filled in first.
  auto sig = hp::update::signManifest(m, *pem);
  if (!sig) return failWith(sig.error().message());
  m.Sig = *sig;
  auto key = hp::base64Decode(pub);
  if (auto v = hp::update::Verify(m, *key); !v) return failWith(v.error().message());
  // A size equal to the limit still passes.
  if (m.Size > hp::update::kMaxUpdateSize) return failWith("the program is larger than an update may be");
  std::cout << hp::update::manifestJSON(m);
  return 0;
}

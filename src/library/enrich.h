#pragma once
// The enrichment task's conversations with the stores' public web APIs, and the text
// helpers that turn their answers into what the game page shows.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "library/fetch.h"
#include "library/library.h"

namespace hp::library {

// Largest JSON reply read from a store.
inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;
// GOG's descriptions are whole pages; the game page shows a summary.
inline constexpr std::size_t kGogDescriptionLimit = 1200;

// Line breaks for <br>, ends of paragraphs, list items and headings; no other tags;
// character references decoded; runs of blanks and of empty lines collapsed; trimmed.
std::string plainText(std::string_view html);
// At most n characters (code points) plus "…", cut at a late word break when there is one.
std::string shorten(std::string_view text, std::size_t n);
// An https picture address with GOG's size placeholder removed, or "" for anything else.
std::string httpsOnly(std::string_view address);
// Fills each empty field of `into` from `other`.
void merge(Meta& into, const Meta& other);

struct StoreAPIs {
  std::string steam;  // Steam's store web site, e.g. https://store.steampowered.com
  std::string gog;    // GOG's API, e.g. https://api.gog.com
};

Result<nlohmann::json> getJSON(const Context& ctx, const HttpOptions& http, const std::string& address);
Result<storedMeta> steamDetails(const Context& ctx, const HttpOptions& http, const std::string& base,
                                std::string_view appID);
Result<storedMeta> gogDetails(const Context& ctx, const HttpOptions& http, const std::string& base,
                              std::string_view productID);
// "steam" and "gog" ask their store; any other store gives empty metadata without a request.
Result<storedMeta> fetchMeta(const Context& ctx, const HttpOptions& http, const StoreAPIs& apis,
                             std::string_view store, std::string_view storeID);

}  // namespace hp::library

// Steam's text key-value format: quoted or bare strings, nested braces, // comments and
// [$PLATFORM] conditionals (which we ignore: the files we read are written by Steam itself
// for this machine). Keys are compared without regard to case, as Steam does.

#include <unordered_map>

#include "library/scan.h"

namespace hp::library {

namespace {

// Nesting deeper than any real Steam file; a hostile file can't exhaust the stack.
constexpr int kMaxDepth = 512;

// Close in the place of a value, or End after a key, takes the same error path in object() as a
// key without a value.
enum class Tok { End, Open, Close, String };

struct Token {
  Tok kind = Tok::End;
  std::string text;
};

// Recursive descent over a single cursor: next() cuts one token at pos_ and object() builds the
// tree from them. There is no token lookahead and pos_ never moves back.
class vdfParser {
 public:
  explicit vdfParser(std::string_view text) : s_(text) {}

  Result<Token> next() {
    for (;;) {
      skipBlank();
      if (pos_ >= s_.size()) return Token{};
      const char c = s_[pos_];
      // A comment is recognised only where a token could begin. A lone slash falls through to
      // bare(), so /alone is a string.
      if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      // Skipped like blank space, so a conditional may also stand between a key and its value.
      // Inside a bare string the bracket is ordinary text, since bare() doesn't stop at it.
      if (c == '[') {
        const size_t close = s_.find(']', pos_ + 1);
        if (close == std::string_view::npos) return fail("vdf: unterminated conditional");
        pos_ = close + 1;
        continue;
      }
      if (c == '{') {
        ++pos_;
        return Token{Tok::Open, {}};
      }
      if (c == '}') {
        ++pos_;
        return Token{Tok::Close, {}};
      }
      if (c == '"') return quoted();
      return bare();
    }
  }

  // Fills node with key and value pairs. top decides which ending is legal: the end of the text
  // for the root, a closing brace for a nested object.
  Result<void> object(vdfNode& node, bool top, int depth) {
    if (depth > kMaxDepth) return fail("vdf: nested too deeply");
    // Maps a lowercased key to its position in Order and Children, which must stay parallel.
    std::unordered_map<std::string, size_t> index;
    for (;;) {
      HP_TRY(Token key, next());
      switch (key.kind) {
        case Tok::End:
          if (top) return ok();
          return fail("vdf: missing }");
        case Tok::Open:
          // pos_ is already past the brace, so the reported position counts from one: two spaces
          // and a brace give 3.
          return failf("vdf: unexpected {{ at {}", pos_);
        case Tok::Close:
          if (top) return fail("vdf: unexpected }");
          return ok();
        case Tok::String:
          break;
      }
      HP_TRY(Token value, next());
      vdfNode child;
      if (value.kind == Tok::String) {
        child.Value = std::move(value.text);
      } else if (value.kind == Tok::Open) {
        child.IsObject = true;
        HP_CHECK(object(child, false, depth + 1));
      } else {
        return failf("vdf: key {} has no value", quoteString(key.text));
      }
      std::string lower = toLower(key.text);
      // The last value wins whole, without merging objects, but the key keeps its first position.
      if (auto it = index.find(lower); it != index.end()) {
        node.Children[it->second] = std::move(child);
      } else {
        index.emplace(lower, node.Order.size());
        node.Order.push_back(std::move(lower));
        node.Children.push_back(std::move(child));
      }
    }
  }

 private:
  void skipBlank() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        // A byte order mark is skipped wherever a token may begin, not only at the start of the
        // text.
        ++pos_;
      } else if (s_.substr(pos_, 3) == "\xEF\xBB\xBF") {
        pos_ += 3;
      } else {
        return;
      }
    }
  }

  Result<Token> quoted() {
    ++pos_;  // opening quote
    Token t{Tok::String, {}};
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return t;
      }
      // A backslash that is the very last character is copied as it is, and the loop then ends as
      // an unterminated string.
      if (c == '\\' && pos_ + 1 < s_.size()) {
        const char e = s_[pos_ + 1];
        switch (e) {
          case '"': t.text += '"'; break;
          case '\\': t.text += '\\'; break;
          case 'n': t.text += '\n'; break;
          case 't': t.text += '\t'; break;
          default:
            t.text += '\\';
            t.text += e;
        }
        pos_ += 2;
        continue;
      }
      t.text += c;
      ++pos_;
    }
    return fail("vdf: unterminated string");
  }

  // next() has already ruled out blanks, braces and quotes at pos_, so at least one character is
  // consumed and parsing advances.
  Token bare() {
    const size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '}' || c == '"') break;
      ++pos_;
    }
    return Token{Tok::String, std::string(s_.substr(start, pos_ - start))};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Descends one level per key and returns a pointer into this tree, which must outlive it. An empty
// list yields the node itself; a leaf with keys still to look up yields null.
const vdfNode* vdfNode::Get(std::initializer_list<std::string_view> keys) const {
  const vdfNode* n = this;
  for (std::string_view k : keys) {
    if (!n->IsObject) return nullptr;
    const std::string lower = toLower(k);
    const vdfNode* found = nullptr;
    for (size_t i = 0; i < n->Order.size(); ++i) {
      if (n->Order[i] == lower) {
        found = &n->Children[i];
        break;
      }
    }
    if (!found) return nullptr;
    n = found;
  }
  return n;
}

Result<vdfNode> parseVDF(std::string_view text) {
  vdfParser p(text);
  vdfNode root;
  // The root stands for the whole text, so several top-level keys are allowed and empty text gives
  // an object without children.
  root.IsObject = true;
  HP_CHECK(p.object(root, true, 0));
  return root;
}

}  // namespace hp::library

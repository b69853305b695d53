#include "config/yaml_syntax.h"

#include <algorithm>
#include <string>
#include <vector>

#include "config/yaml_text.h"

namespace vdpc::config {
namespace {

using support::Status;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isBreak(char c) { return c == '\n' || c == '\r'; }
bool isFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// ns-uri-char without "!" and the flow indicators, as in a tag's suffix.
bool isTagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-#;/?:@&=+$_.~*'()%").find(c) != std::string_view::npos;
}

// A YAML scanner reduced to what the checks need: where lines start and how
// far they are indented, the open block collections and flow collections,
// whether a node is still expected, and the possible implicit key of a line.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  Status run() {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    beginLine(pos_);
    for (;;) {
      if (auto st = skipToToken(); !st) return st;
      if (atEnd()) break;
      if (firstOnLine_) {
        firstOnLine_ = false;
        bool consumed = false;
        if (auto st = lineStart(consumed); !st) return st;
        if (consumed) continue;
      }
      if (auto st = token(); !st) return st;
    }
    if (auto st = leaveLine(); !st) return st;
    if (doc_ == Doc::kDirectives) return failAt(line_, "directives must be followed by '---'");
    return {};
  }

 private:
  struct Level {
    int indent;
    bool seq;
  };
  struct Key {
    bool possible = false;
    bool required = false;
    bool tab = false;
    int line = 0;
    int col = 0;
  };
  enum class Doc { kBefore, kDirectives, kIn };

  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  char cur() const { return at(pos_); }
  bool atEnd() const { return pos_ >= s_.size(); }
  bool endOrSpace(size_t i) const { return i >= s_.size() || isBlank(s_[i]) || isBreak(s_[i]); }
  bool inFlow() const { return !flow_.empty(); }
  int indent() const { return levels_.empty() ? -1 : levels_.back().indent; }
  int col() const {
    int n = 0;
    for (size_t i = lineStart_; i < pos_; ++i)
      n += (static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80;
    return n;
  }
  bool marker(size_t i, std::string_view m) const {
    return i == lineStart_ && s_.substr(i).starts_with(m) && endOrSpace(i + 3);
  }

  void beginLine(size_t start) {
    lineStart_ = start;
    lineInd_ = 0;
    while (at(start + lineInd_) == ' ') ++lineInd_;
    lineTab_ = at(start + lineInd_) == '\t';
    firstOnLine_ = true;
    if (!inFlow()) simpleKeyAllowed_ = true;
  }

  // A possible implicit key cannot reach past its line.
  Status leaveLine() {
    if (key_.possible && key_.required) return failAt(key_.line, "could not find expected ':'");
    key_.possible = false;
    requireKey_ = false;
    return {};
  }

  Status crossBreak() {
    if (auto st = leaveLine(); !st) return st;
    pos_ += (cur() == '\r' && at(pos_ + 1) == '\n') ? 2 : 1;
    ++line_;
    beginLine(pos_);
    return {};
  }

  // The first non-blank position of the current line, or its end.
  size_t lineContent() const {
    size_t p = lineStart_;
    while (isBlank(at(p))) ++p;
    return p;
  }

  // Lines of flow collections and of quoted scalars must be indented past
  // the block collection they belong to, by spaces.
  Status checkContinuation(const char* what) {
    if (lineInd_ > indent()) return {};
    if (lineTab_) return failAt(line_, "tab character used as indentation");
    return failAt(line_, std::string(what) + " is not indented past its parent");
  }

  Status skipToToken() {
    for (;;) {
      size_t start = pos_;
      while (isBlank(cur())) ++pos_;
      tabBefore_ = s_.substr(start, pos_ - start).find('\t') != std::string_view::npos;
      if (cur() == '#') {
        if (pos_ == start && pos_ != lineStart_) {
          return failAt(line_, "a comment must be separated from other text by a blank");
        }
        while (!atEnd() && !isBreak(cur())) ++pos_;
        continue;
      }
      if (atEnd() || !isBreak(cur())) return {};
      if (auto st = crossBreak(); !st) return st;
    }
  }

  // Rules for the first token of a line; consumed is set when the line was a
  // document marker or a directive.
  Status lineStart(bool& consumed) {
    if (inFlow()) return checkContinuation("line inside a flow collection");
    if (marker(pos_, "---")) {
      if (doc_ != Doc::kDirectives) declared_.clear();
      levels_.clear();
      doc_ = Doc::kIn;
      needNode_ = true;
      simpleKeyAllowed_ = false;
      pos_ += 3;
      consumed = true;
      return {};
    }
    if (marker(pos_, "...")) {
      if (doc_ == Doc::kDirectives) return failAt(line_, "directives must be followed by '---'");
      levels_.clear();
      doc_ = Doc::kBefore;
      needNode_ = true;
      pos_ += 3;
      size_t p = pos_;
      while (isBlank(at(p))) ++p;
      if (p < s_.size() && !isBreak(at(p)) && at(p) != '#') {
        return failAt(line_, "content after the document end marker");
      }
      consumed = true;
      return {};
    }
    if (pos_ == lineStart_ && cur() == '%') {
      if (doc_ == Doc::kIn) return failAt(line_, "directive inside a document; end it with '...'");
      if (doc_ == Doc::kBefore) declared_.clear();
      doc_ = Doc::kDirectives;
      const size_t start = pos_;
      while (!atEnd() && !isBreak(cur())) ++pos_;
      std::string_view directive = s_.substr(start, pos_ - start);
      if (directive.starts_with("%TAG") && directive.size() > 4 && isBlank(directive[4])) {
        directive.remove_prefix(4);
        while (!directive.empty() && isBlank(directive[0])) directive.remove_prefix(1);
        declared_.emplace_back(directive.substr(0, directive.find_first_of(" \t")));
      }
      consumed = true;
      return {};
    }
    if (doc_ == Doc::kDirectives) return failAt(line_, "directives must be followed by '---'");
    if (doc_ == Doc::kBefore) declared_.clear();
    doc_ = Doc::kIn;
    while (!levels_.empty() && levels_.back().indent > lineInd_) levels_.pop_back();
    if (lineTab_ && lineInd_ <= indent()) return failAt(line_, "tab character used as indentation");
    if (!levels_.empty() && levels_.back().indent == lineInd_) {
      if (!levels_.back().seq) {
        requireKey_ = true;
      } else if (!(cur() == '-' && endOrSpace(pos_ + 1))) {
        return failAt(line_, "expected '- ' for the next list item");
      }
      return {};
    }
    if (!needNode_) return failAt(line_, "text after a complete value");
    return {};
  }

  void roll(int column, bool seq) {
    if (levels_.empty() || column > levels_.back().indent) levels_.push_back({column, seq});
  }

  void saveKey() {
    if (!inFlow() && simpleKeyAllowed_) {
      key_ = {true, requireKey_, tabBefore_, line_, col()};
    }
    requireKey_ = false;
  }

  void nodeDone() {
    if (!inFlow()) needNode_ = false;
    simpleKeyAllowed_ = false;
  }

  Status token() {
    const char c = cur();
    const char next = at(pos_ + 1);
    const bool indicator = endOrSpace(pos_ + 1) || (inFlow() && isFlowIndicator(next));
    const bool jsonLike = jsonLike_;
    jsonLike_ = false;
    afterProperty_ = property_;
    property_ = false;
    if (inFlow() && c != ',' && c != ']' && c != '}') expectEntry_.back() = false;
    // At a mapping's indentation these need no implicit key.
    if ((c == '-' || c == '?' || c == ':') && indicator) requireKey_ = false;
    switch (c) {
      case '[':
      case '{':
        if (auto st = nodeStart(); !st) return st;
        saveKey();
        flow_.push_back(c);
        expectEntry_.push_back(true);
        simpleKeyAllowed_ = true;
        ++pos_;
        return {};
      case ']':
      case '}':
        ++pos_;
        if (!inFlow()) return {};  // yaml-cpp reports the stray bracket
        flow_.pop_back();
        expectEntry_.pop_back();
        nodeDone();
        jsonLike_ = true;
        return {};
      case ',':
        ++pos_;
        if (!inFlow()) return failAt(line_, "',' cannot start a plain scalar");
        if (expectEntry_.back()) return failAt(line_, "empty entry in a flow collection");
        expectEntry_.back() = true;
        simpleKeyAllowed_ = true;
        return {};
      case '\'':
      case '"':
        if (auto st = nodeStart(); !st) return st;
        saveKey();
        if (auto st = quoted(c); !st) return st;
        nodeDone();
        jsonLike_ = true;
        return {};
      case '|':
      case '>':
        if (inFlow()) return failAt(line_, "block scalar inside a flow collection");
        if (requireKey_) return failAt(line_, "could not find expected ':'");
        if (auto st = nodeStart(); !st) return st;
        nodeDone();
        return blockScalar();
      case '*':
      case '&':
      case '!':
        if (auto st = nodeStart(); !st) return st;
        saveKey();
        if (auto st = property(); !st) return st;
        if (c == '*') nodeDone();
        simpleKeyAllowed_ = false;
        property_ = c != '*';
        return {};
      case '%':
      case '@':
      case '`':
        return failAt(line_, std::string("'") + c + "' cannot start a plain scalar");
      default:
        break;
    }
    if ((c == '-' || c == '?') && indicator) return entry(c == '-');
    if (c == ':' && (indicator || (inFlow() && jsonLike))) return value();
    if (auto st = nodeStart(); !st) return st;
    saveKey();
    if (auto st = plain(); !st) return st;
    nodeDone();
    return {};
  }

  // In block context a node may start only where one is expected, or as the
  // key that begins a line of a mapping.
  Status nodeStart() {
    if (inFlow() || needNode_ || requireKey_ || afterProperty_) return {};
    return failAt(line_, "text after a complete value");
  }

  // "- " or "? " in block context; in a flow collection "- " has no meaning.
  Status entry(bool seq) {
    if (inFlow()) {
      if (seq) return failAt(line_, "'-' list item inside a flow collection");
      ++pos_;
      return {};
    }
    if (tabBefore_) return failAt(line_, "tab character used as indentation");
    if (simpleKeyAllowed_) roll(col(), seq);
    ++pos_;
    needNode_ = true;
    simpleKeyAllowed_ = true;
    return {};
  }

  Status value() {
    if (!inFlow()) {
      if (key_.possible && key_.line == line_) {
        if (key_.tab) return failAt(line_, "tab character used as indentation");
        roll(key_.col, false);
      } else if (simpleKeyAllowed_) {
        if (tabBefore_) return failAt(line_, "tab character used as indentation");
        roll(col(), false);
      }
      key_.possible = false;
      needNode_ = true;
    }
    ++pos_;
    simpleKeyAllowed_ = !inFlow();
    return {};
  }

  // Anchors, aliases and tags: a name, then a blank, a line end, or in a
  // flow collection one of its indicators.
  Status property() {
    const char c = cur();
    ++pos_;
    if (c == '!' && cur() == '<') {
      while (!atEnd() && cur() != '>' && !endOrSpace(pos_)) ++pos_;
      if (cur() == '>') ++pos_;
    } else if (c == '!') {
      const size_t start = pos_ - 1;
      while (isTagChar(cur()) || cur() == '!') ++pos_;
      // "!name!suffix" needs a %TAG directive for "!name!"; "!!" is built in.
      std::string_view tag = s_.substr(start, pos_ - start);
      if (size_t bang = tag.find('!', 1); bang != std::string_view::npos) {
        std::string_view handle = tag.substr(0, bang + 1);
        if (tag.find('!', bang + 1) != std::string_view::npos) {
          return failAt(line_, "invalid character in a tag");
        }
        if (handle != "!!" &&
            std::find(declared_.begin(), declared_.end(), handle) == declared_.end()) {
          return failAt(line_, "tag handle " + std::string(handle) + " is not declared");
        }
      }
    } else {
      while (!endOrSpace(pos_) && !isFlowIndicator(cur())) ++pos_;
    }
    if (endOrSpace(pos_) || (inFlow() && isFlowIndicator(cur()))) return {};
    if (c == '!') return failAt(line_, "invalid character in a tag");
    return {};  // an anchor or alias followed by a flow indicator: yaml-cpp decides
  }

  Status quoted(char q) {
    const int startLine = line_;
    const char* kind = q == '"' ? "double-quoted scalar" : "single-quoted scalar";
    ++pos_;
    for (;;) {
      if (atEnd()) {
        return failAt(startLine, std::string(kind) + " is not closed");
      }
      const char c = cur();
      if (c == q) {
        if (q == '\'' && at(pos_ + 1) == '\'') {
          pos_ += 2;
          continue;
        }
        ++pos_;
        return {};
      }
      if (q == '"' && c == '\\') {
        if (auto st = escape(); !st) return st;
        continue;
      }
      if (!isBreak(c)) {
        ++pos_;
        continue;
      }
      if (key_.possible && key_.required && key_.line == startLine) {
        return failAt(startLine, std::string(kind) + " is not closed on its line");
      }
      if (auto st = crossBreak(); !st) return st;
      firstOnLine_ = false;
      simpleKeyAllowed_ = false;
      pos_ = lineContent();
      if (atEnd() || isBreak(cur())) continue;  // an empty line
      if (marker(lineStart_, "---") || marker(lineStart_, "...")) {
        return failAt(line_, "document marker inside a " + std::string(kind));
      }
      std::string what =
          "line of the " + std::string(kind) + " begun on line " + std::to_string(startLine);
      if (auto st = checkContinuation(what.c_str()); !st) return st;
    }
  }

  // One escape of a double-quoted scalar; an escaped line break is left to
  // the caller as a line break.
  Status escape() {
    const char e = at(pos_ + 1);
    if (isBreak(e)) {
      ++pos_;
      return {};
    }
    int hex = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (hex == 0 && std::string_view("0abt\tnvfre \"/\\N_LP").find(e) == std::string_view::npos) {
      return failAt(line_, "invalid escape in a double-quoted scalar");
    }
    for (int i = 0; i < hex; ++i) {
      if (!isHex(at(pos_ + 2 + i)))
        return failAt(line_, "invalid escape in a double-quoted scalar");
    }
    pos_ += 2 + hex;
    return {};
  }

  Status plain() {
    for (;;) {
      while (!atEnd() && !isBreak(cur())) {
        const char c = cur();
        if (c == ':' && (endOrSpace(pos_ + 1) || (inFlow() && isFlowIndicator(at(pos_ + 1))))) {
          return {};
        }
        if (inFlow() && isFlowIndicator(c)) return {};
        if (isBlank(c)) {
          size_t p = pos_;
          while (isBlank(at(p))) ++p;
          if (at(p) == '#') return {};
          if (p >= s_.size() || isBreak(at(p))) {
            pos_ = p;
            break;
          }
          pos_ = p;
          continue;
        }
        ++pos_;
      }
      if (atEnd()) return {};
      // The scalar goes on past the line break if the next line that is not
      // empty is indented past the parent and is no comment or marker.
      size_t p = pos_;
      for (;;) {
        p += (at(p) == '\r' && at(p + 1) == '\n') ? 2 : 1;
        size_t q = p;
        while (isBlank(at(q))) ++q;
        if (q >= s_.size()) return {};
        if (!isBreak(at(q))) break;
        p = q;
      }
      size_t ind = 0;
      while (at(p + ind) == ' ') ++ind;
      size_t content = p;
      while (isBlank(at(content))) ++content;
      if (at(content) == '#' ||
          ((s_.substr(p).starts_with("---") || s_.substr(p).starts_with("...")) &&
           endOrSpace(p + 3))) {
        return {};
      }
      if (!inFlow() && static_cast<int>(ind) <= indent()) return {};
      while (pos_ < p) {
        if (isBreak(cur())) {
          if (auto st = crossBreak(); !st) return st;
        } else {
          ++pos_;
        }
      }
      firstOnLine_ = false;
      simpleKeyAllowed_ = false;
      if (inFlow()) {
        if (auto st = checkContinuation("line inside a flow collection"); !st) return st;
      }
      pos_ = content;
    }
  }

  // A literal or folded scalar: its header, then every line that is empty
  // or indented at least as far as its content.
  Status blockScalar() {
    const int parent = indent();
    ++pos_;
    int explicitIndent = 0;
    bool chomp = false;
    for (int i = 0; i < 2; ++i) {
      if (cur() >= '1' && cur() <= '9' && explicitIndent == 0) {
        explicitIndent = cur() - '0';
        ++pos_;
      } else if ((cur() == '+' || cur() == '-') && !chomp) {
        chomp = true;
        ++pos_;
      }
    }
    const size_t start = pos_;
    while (isBlank(cur())) ++pos_;
    if (cur() == '#') {
      if (pos_ == start) {
        return failAt(line_, "a comment must be separated from other text by a blank");
      }
      while (!atEnd() && !isBreak(cur())) ++pos_;
    }
    if (!atEnd() && !isBreak(cur())) return failAt(line_, "invalid block scalar header");
    int content = explicitIndent > 0 ? parent + explicitIndent : -1;
    int widestEmpty = 0, widestEmptyLine = 0;
    while (!atEnd()) {
      if (auto st = crossBreak(); !st) return st;
      pos_ = lineStart_;
      const size_t first = lineContent();
      if (first >= s_.size() || isBreak(at(first))) {
        if (content < 0 && !lineTab_ && lineInd_ > widestEmpty) {
          widestEmpty = lineInd_;
          widestEmptyLine = line_;
        }
        pos_ = first;
        continue;
      }
      if (marker(lineStart_, "---") || marker(lineStart_, "...")) return {};
      if (content < 0) {
        if (lineInd_ <= parent) return {};
        content = lineInd_;
        if (widestEmpty > content) {
          return failAt(widestEmptyLine,
                        "leading empty line of a block scalar has more spaces than its first line");
        }
      }
      if (lineInd_ < content) return {};
      while (!atEnd() && !isBreak(cur())) ++pos_;
    }
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t lineStart_ = 0;
  int lineInd_ = 0;       // blanks that indent the current line
  bool lineTab_ = false;  // a tab follows them
  bool firstOnLine_ = true;
  bool tabBefore_ = false;  // the blanks before the current token hold a tab
  std::vector<Level> levels_;
  std::vector<char> flow_;
  std::vector<bool> expectEntry_;  // per flow collection: "[", "{" or "," came last
  Key key_;
  bool requireKey_ = false;  // the line's first token must be an implicit key
  bool simpleKeyAllowed_ = true;
  bool needNode_ = true;
  bool jsonLike_ = false;
  bool property_ = false;       // the last token was an anchor or a tag
  bool afterProperty_ = false;  // the same, seen from the current token
  Doc doc_ = Doc::kBefore;
  std::vector<std::string> declared_;  // tag handles of the current document
};

}  // namespace

Status checkYAMLSyntax(std::string_view text) {
  auto utf8 = yamlToUTF8(text);
  if (!utf8) return support::fail(utf8.error());
  if (auto st = checkYAMLCharacters(*utf8); !st) return st;
  return Checker(*utf8).run();
}

}  // namespace vdpc::config

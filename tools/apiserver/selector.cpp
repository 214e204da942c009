/*
 * Parses label and field selectors from request text and tests objects against them. For labels,
 * Lexer splits the text into tokens and LabelSelector::Parse turns them into requirements,
 * checking keys and values on the way so that Matches can rely on their shape. Field selectors are
 * simple enough to be split on commas without the lexer. In both, the parsed conditions are joined
 * by "and", and a selector with none matches everything.
 */
#include "tools/apiserver/selector.h"

#include <algorithm>
#include <charconv>

#include "tools/apiserver/validation.h"

namespace jw::apiserver {
namespace {

// Tokens of the label selector language.
struct Token {
  enum class Type { End, Ident, Equals, DoubleEquals, NotEquals, Bang, In, NotIn, Open, Close, Comma, Gt, Lt };
  Type type = Type::End;
  std::string text;
};

// Reads tokens from a view it does not own, so the text must outlive the lexer. After the end of
// the text, Next keeps returning End and does not fail.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Token Next() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    if (pos_ >= s_.size()) return {Token::Type::End, ""};
    char c = s_[pos_];
    // Looks one character ahead, so "==" and "!=" are taken whole before "=" or "!" is tried
    // alone. The bounds test covers an operator at the very end of the text.
    auto two = [&](char next) { return pos_ + 1 < s_.size() && s_[pos_ + 1] == next; };
    switch (c) {
      case '(': ++pos_; return {Token::Type::Open, "("};
      case ')': ++pos_; return {Token::Type::Close, ")"};
      case ',': ++pos_; return {Token::Type::Comma, ","};
      case '>': ++pos_; return {Token::Type::Gt, ">"};
      case '<': ++pos_; return {Token::Type::Lt, "<"};
      case '=':
        if (two('=')) { pos_ += 2; return {Token::Type::DoubleEquals, "=="}; }
        ++pos_;
        return {Token::Type::Equals, "="};
      case '!':
        if (two('=')) { pos_ += 2; return {Token::Type::NotEquals, "!="}; }
        ++pos_;
        return {Token::Type::Bang, "!"};
      default: break;
    }
    // The current character is neither a space nor special here, so the word has at least one
    // character and the lexer moves forward. A word ends at the next space or special character:
    // "a!=b" gives a, != and b.
    size_t start = pos_;
    while (pos_ < s_.size() && !IsSpace(s_[pos_]) && !IsSpecial(s_[pos_])) ++pos_;
    std::string word(s_.substr(start, pos_ - start));
    // The comparison is case-sensitive, so "IN" stays an ordinary identifier.
    if (word == "in") return {Token::Type::In, word};
    if (word == "notin") return {Token::Type::NotIn, word};
    return {Token::Type::Ident, word};
  }

  // Reads a token and puts the position back, so the next call to Next returns the same one.
  Token Peek() {
    size_t saved = pos_;
    Token t = Next();
    pos_ = saved;
    return t;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool IsSpecial(char c) {
    return c == '(' || c == ')' || c == ',' || c == '=' || c == '!' || c == '<' || c == '>';
  }
  std::string_view s_;
  size_t pos_ = 0;
};

Error ParseError(std::string_view detail) {
  return Errorf("unable to parse requirement: {}", detail);
}

Result<void> CheckKey(const std::string& key) {
  auto errs = CheckQualifiedName(key);
  // Only the first problem found is reported, even if the name has several.
  if (!errs.empty()) return Fail(ParseError(fmt::format("invalid label key \"{}\": {}", key, errs[0])));
  return {};
}

Result<void> CheckValue(const std::string& value) {
  auto errs = CheckLabelValue(value);
  if (!errs.empty()) {
    return Fail(ParseError(fmt::format("invalid label value: \"{}\": {}", value, errs[0])));
  }
  return {};
}

// Binary search, so it depends on the labels being sorted by key; in an unsorted list it could
// miss a key that is there. The result points into labels, or is null if the key is absent.
const std::string* Find(const Labels& labels, std::string_view key) {
  auto it = std::lower_bound(labels.begin(), labels.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  // lower_bound gives the first key not less than the one sought, which may be a different key,
  // hence the second test.
  if (it == labels.end() || it->first != key) return nullptr;
  return &it->second;
}

// The whole text must be a number that fits 64 bits. "-3" converts, while "", "12a" and "+5" give
// no value.
std::optional<int64_t> ToInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  using T = Token::Type;
  using Op = Requirement::Op;
  LabelSelector sel;
  Lexer lex(text);
  // Empty or blank text is a valid selector without requirements.
  if (lex.Peek().type == T::End) return sel;
  while (true) {
    Requirement req;
    Token t = lex.Next();
    if (t.type == T::Bang) {
      Token key = lex.Next();
      if (key.type != T::Ident) return Fail(ParseError(fmt::format("found '{}', expected: identifier after '!'", key.text)));
      if (auto r = CheckKey(key.text); !r) return Fail(r.error());
      req.key = key.text;
      req.op = Op::NotExists;
    } else if (t.type == T::Ident) {
      if (auto r = CheckKey(t.text); !r) return Fail(r.error());
      req.key = t.text;
      // Peeked, not consumed: after a bare key the comma or end belongs to the separator check at
      // the bottom of the loop.
      Token op = lex.Peek();
      if (op.type == T::Comma || op.type == T::End) {
        req.op = Op::Exists;
      } else {
        lex.Next();
        switch (op.type) {
          case T::Equals:
          case T::DoubleEquals:
          case T::NotEquals:
          case T::Gt:
          case T::Lt: {
            req.op = op.type == T::NotEquals ? Op::NotEquals
                     : op.type == T::Gt      ? Op::GreaterThan
                     : op.type == T::Lt      ? Op::LessThan
                                             : Op::Equals;
            // A missing value is allowed here: in "env=,tier=web" the first value becomes the
            // empty string, and the comma stays unread for the separator check.
            Token value = lex.Peek();
            std::string v;
            if (value.type == T::Ident) {
              lex.Next();
              v = value.text;
            } else if (value.type != T::Comma && value.type != T::End) {
              return Fail(ParseError(fmt::format("found '{}', expected: identifier", value.text)));
            }
            if (req.op == Op::GreaterThan || req.op == Op::LessThan) {
              // The number is checked here but stored as text; Matches converts it again. An empty
              // value fails this test, so "cpu>" is refused.
              if (!ToInt(v)) return Fail(ParseError(fmt::format("for 'Gt', 'Lt' operators, the value must be an integer: \"{}\"", v)));
            } else if (auto r = CheckValue(v); !r) {
              return Fail(r.error());
            }
            req.values.push_back(v);
            break;
          }
          case T::In:
          case T::NotIn: {
            req.op = op.type == T::In ? Op::In : Op::NotIn;
            if (lex.Next().type != T::Open) return Fail(ParseError("found '', expected: '('"));
            while (true) {
              Token value = lex.Next();
              if (value.type == T::Close && req.values.empty()) break;
              // An item may be empty, since the value starts as "" and is replaced only when an
              // identifier follows. "(a,,b)" gives a, "" and b, and "(a,)" gives a and "".
              std::string v;
              if (value.type == T::Ident) {
                v = value.text;
                value = lex.Next();
              }
              if (auto r = CheckValue(v); !r) return Fail(r.error());
              req.values.push_back(v);
              if (value.type == T::Close) break;
              if (value.type != T::Comma) {
                return Fail(ParseError(fmt::format("found '{}', expected: ',', ')' or identifier", value.text)));
              }
            }
            if (req.op == Op::In && req.values.empty()) {
              return Fail(ParseError("for 'in', 'notin' operators, values set can't be empty"));
            }
            break;
          }
          default:
            return Fail(ParseError(fmt::format("found '{}', expected: in, notin, =, ==, !=, gt, lt", op.text)));
        }
      }
    } else {
      return Fail(ParseError(fmt::format("found '{}', expected: !, identifier, or 'end of string'", t.text)));
    }
    sel.requirements_.push_back(std::move(req));
    // Each requirement must end at a comma or at the end of the text. After a comma the loop
    // expects another requirement, so a trailing comma as in "a," is an error.
    Token sep = lex.Next();
    if (sep.type == T::End) break;
    if (sep.type != T::Comma) return Fail(ParseError(fmt::format("found '{}', expected: ',' or 'end of string'", sep.text)));
  }
  return sel;
}

bool LabelSelector::Matches(const Labels& labels) const {
  using Op = Requirement::Op;
  for (const Requirement& req : requirements_) {
    const std::string* value = Find(labels, req.key);
    // Equality operators store exactly one value, so they share this set test with in and notin.
    // An absent label is never in the set: "env!=prod" matches an object with no env label, while
    // "env=" does not.
    bool in_set = value && std::find(req.values.begin(), req.values.end(), *value) != req.values.end();
    bool ok = false;
    switch (req.op) {
      case Op::Exists: ok = value != nullptr; break;
      case Op::NotExists: ok = value == nullptr; break;
      case Op::Equals:
      case Op::In: ok = in_set; break;
      case Op::NotEquals:
      case Op::NotIn: ok = !in_set; break;
      case Op::GreaterThan:
      case Op::LessThan: {
        // Unlike the negative operators, a numeric comparison fails when the label is absent or is
        // not an integer.
        if (!value) break;
        auto have = ToInt(*value);
        // front() is valid because Parse stores one value for these operators.
        auto want = ToInt(req.values.front());
        if (!have || !want) break;
        ok = req.op == Op::GreaterThan ? *have > *want : *have < *want;
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

Result<FieldSelector> FieldSelector::Parse(std::string_view text) {
  FieldSelector sel;
  size_t start = 0;
  // Setting start past the end of the text is what stops the loop after the last term.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view term = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    // Empty terms are skipped, so an empty selector and stray commas are accepted.
    if (term.empty()) continue;
    Term t;
    // The two-character operators are tried first, because "=" is also found inside both of them.
    // In "metadata.name!=a" the operator is at 13 with length 2, leaving the key "metadata.name"
    // and the value "a". Spaces are not trimmed.
    size_t op = term.find("!=");
    size_t op_len = 2;
    if (op != std::string_view::npos) {
      t.equal = false;
    } else if ((op = term.find("==")) == std::string_view::npos) {
      op = term.find('=');
      op_len = 1;
    }
    if (op == std::string_view::npos) {
      return Fail(Errorf("invalid selector: '{}'; can't understand '{}'", text, term));
    }
    std::string_view key = term.substr(0, op);
    t.value = std::string(term.substr(op + op_len));
    if (key == "metadata.name") {
      t.name = true;
    } else if (key == "metadata.namespace") {
      t.name = false;
    } else {
      return Fail(Errorf("field label not supported: {}", key));
    }
    sel.terms_.push_back(std::move(t));
  }
  return sel;
}

bool FieldSelector::Matches(std::string_view ns, std::string_view name) const {
  for (const Term& t : terms_) {
    bool same = (t.name ? name : ns) == t.value;
    // A term holds when the comparison comes out as its operator wanted: equal for = and ==,
    // different for !=.
    if (same != t.equal) return false;
  }
  return true;
}

}  // namespace jw::apiserver

/*
 * Builds error nodes and searches the tree of causes they form. Copies of an error share its node,
 * so identity and payload tests still recognise a cause after it has been wrapped or joined
 * several times.
 */
#include "utils/error/error.h"

#include <cctype>
#include <cstring>

namespace jw {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->causes = std::move(causes);
  return Error(std::move(node));
}

// Compares nodes, not texts, and goes through the first cause's whole chain before the next one.
bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

std::optional<Error> Join(std::vector<Error> errors) {
  if (errors.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].Message();
  }
  // The text must be complete before the errors are moved; even a single error gets a new node
  // around it.
  return Error::Wrap(std::move(text), std::move(errors));
}

Error ErrnoError(int errnum, std::string_view what) {
  // Lower-case system texts read better inside wrapped messages
  // ("open x: no such file or directory").
  std::string text = std::strerror(errnum);
  // The inner cast matters because tolower is defined only for unsigned char values and EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string message = what.empty() ? text : fmt::format("{}: {}", what, text);
  return Error::WithPayload(std::move(message), std::error_code(errnum, std::generic_category()));
}

bool IsErrno(const Error& err, int errnum) {
  const std::error_code* code = As<std::error_code>(err);
  return code != nullptr && code->value() == errnum;
}

}  // namespace jw

// The pod's labels file, as the downward API writes it.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace jw::cmd {

using Labels = std::map<std::string, std::string>;

// The labels file as Kubernetes writes it (key="value" per line): lines are
// trimmed, lines without "=" skipped, the key and value trimmed and quotes
// (double and single, any mix) stripped from both ends of the value; a later
// key replaces an earlier one.
Labels ParseLabels(std::string_view content);

}  // namespace jw::cmd

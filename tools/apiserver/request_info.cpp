/*
 * Turns a request's method and path into the verb and resource fields that authorization works
 * with. ParseRequestInfo cuts the path with Split, takes off the API root, group and version, then
 * reads namespace, resource, name and subresource by position. It has no error result: a path that
 * is too short or outside the two roots comes back as a plain path, with the lower-case method as
 * its verb.
 */
#include "tools/apiserver/request_info.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "utils/strings/strings.h"

namespace jw::apiserver {
namespace {

// Empty segments are dropped, so "/api//v1/pods/" gives "api", "v1", "pods" and the positions read
// later do not shift.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

RequestInfo ParseRequestInfo(const RequestLine& line) {
  RequestInfo info;
  info.path = std::string(line.path);
  info.verb = AsciiLower(line.method);
  std::vector<std::string> parts = Split(line.path);
  // Discovery (/api, /apis/GROUP, /apis/GROUP/VERSION) and everything outside the two
  // API roots are paths, not resources.
  if (parts.size() < 3 || (parts[0] != "api" && parts[0] != "apis")) return info;
  size_t at = 1;
  if (parts[0] == "apis") {
    if (parts.size() < 4) return info;
    info.api_group = parts[at++];
  }
  info.resource_request = true;
  info.api_version = parts[at++];
  std::vector<std::string> rest(parts.begin() + static_cast<long>(at), parts.end());
  if (line.method == "POST") {
    info.verb = "create";
  } else if (line.method == "GET" || line.method == "HEAD") {
    info.verb = "get";
  } else if (line.method == "PUT") {
    info.verb = "update";
  } else if (line.method == "PATCH") {
    info.verb = "patch";
  } else if (line.method == "DELETE") {
    info.verb = "delete";
  }
  // The size checks above leave at least one part after the version, so rest[0] exists.
  if (rest[0] == "namespaces") {
    if (rest.size() > 1) {
      info.ns = rest[1];
      // A namespace's own subresources (status, finalize) stay with the namespace.
      if (rest.size() > 2 && rest[2] != "status" && rest[2] != "finalize") {
        // Puts resource, name and subresource at 0, 1 and 2: namespaces/default/pods/web/log
        // becomes pods/web/log.
        rest.erase(rest.begin(), rest.begin() + 2);
      }
    }
  }
  if (rest.size() >= 3) info.subresource = rest[2];
  if (rest.size() >= 2) info.name = rest[1];
  info.resource = rest[0];
  // The verb is settled before the selected name is filled in, so a list narrowed to one object is
  // still a list and not a get.
  if (info.name.empty() && info.verb == "get") {
    info.verb = line.watch ? "watch" : "list";
    info.name = std::string(line.selected_name);
  }
  if (info.name.empty() && info.verb == "delete") info.verb = "deletecollection";
  return info;
}

}  // namespace jw::apiserver

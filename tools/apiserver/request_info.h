// What a request asks for, in the terms authorization speaks: the verb, and either the
// resource (group, version, namespace, resource, subresource, name) or the plain path.
// Read from the URL alone, as a real server reads it before it looks anything up, so a
// request for a resource that does not exist is authorized like any other.
#pragma once

#include <string>
#include <string_view>

namespace jw::apiserver {

struct RequestInfo {
  bool resource_request = false;
  std::string path{};
  // get, list, watch, create, update, patch, delete, deletecollection for resources;
  // the method in lower case (get, post, put, ...) for other paths.
  std::string verb{};
  std::string api_group{};
  std::string api_version{};
  std::string ns{};
  std::string resource{};
  std::string subresource{};
  std::string name{};
};

struct RequestLine {
  std::string_view method;  // "GET"
  std::string_view path;    // without the query
  bool watch = false;       // the watch query parameter
  // The name a list's field selector requires exactly (metadata.name=NAME), if any: a
  // list or watch of one object is authorized as a request for that name.
  std::string_view selected_name = {};
};

RequestInfo ParseRequestInfo(const RequestLine& line);

}  // namespace jw::apiserver

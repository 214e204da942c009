// How a resource is named in logs and errors.
#pragma once

#include <string>

#include "kube/meta/object.h"

namespace jw::reconciler {

struct ObjectIdentifiers {
  std::string Namespace;
  // The name, or for an object the cluster will name, its generate-name
  // prefix followed by "...".
  std::string Name;
  std::string UID;
  std::string Kind;  // from the type metadata; empty when not set
};

ObjectIdentifiers Identifiers(const kube::Object& obj);

// "<kind> <namespace>/<name>": the resource as logs show it.
std::string ResourceText(const kube::Object& obj);

}  // namespace jw::reconciler

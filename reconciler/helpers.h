// Errors about a resource.
#pragma once

#include <string_view>

#include "kube/meta/object.h"
#include "utils/error/error.h"

namespace jw::reconciler {

// `<message> <kind> "<namespace>/<name>": <cause>`, wrapping `cause` so that
// callers still recognise it (a conflict or not-found answer of the cluster).
Error NewObjectError(std::string_view message, const kube::Object& obj, const Error& cause);

}  // namespace jw::reconciler

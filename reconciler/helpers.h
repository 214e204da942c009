// Errors about a resource.
#pragma once

#include <string_view>

#include "kube/meta/object.h"
#include "utils/error/error.h"

namespace jw::reconciler {

// `<message> <kind> "<namespace>/<name>": <cause>`, wrapping `cause` so that
// callers still recognise it (a conflict or not-found answer of the cluster).
Error NewObjectError(std::string_view message, const kube::Object& obj, const Error& cause);

// True for the cluster's temporary answers anywhere in the chain: conflict
// and invalid (the retry meets a fresh state) and the server's own passing
// failures (internal error, unavailable, too many requests), which must not
// turn a finished run into phase "error". Not found, forbidden, timeouts and
// transport failures stay ordinary errors. It only classifies; HandleStep
// logs.
bool IsAPIError(const Error& err);

}  // namespace jw::reconciler

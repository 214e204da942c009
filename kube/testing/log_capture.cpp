/*
 * Keeps log records in memory so that tests can search them. A handler turns each record into a
 * CapturedRecord and passes it to a callback, which appends it to a list under a mutex. The
 * callback shares ownership of that list, so a logger may outlive its LogCapture. Handlers derived
 * with more attributes reuse the callback and so feed the same list.
 */
#include "kube/testing/log_capture.h"

namespace jw::kube::testing {
namespace {

class CaptureHandler : public log::Handler {
 public:
  CaptureHandler(std::function<void(CapturedRecord)> sink, log::Attrs attrs)
      : sink_(std::move(sink)), attrs_(std::move(attrs)) {}
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& record) const override {
    CapturedRecord r{record.level, record.message, attrs_};
    r.attrs.insert(r.attrs.end(), record.attrs.begin(), record.attrs.end());
    sink_(std::move(r));
  }
  std::shared_ptr<const log::Handler> WithAttrs(log::Attrs attrs) const override {
    log::Attrs all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<CaptureHandler>(sink_, std::move(all));
  }
  // The group name is dropped, so attributes added later are not prefixed with it.
  std::shared_ptr<const log::Handler> WithGroup(std::string) const override {
    return std::make_shared<CaptureHandler>(sink_, attrs_);
  }

 private:
  std::function<void(CapturedRecord)> sink_;
  log::Attrs attrs_;
};

}  // namespace

std::optional<std::string> CapturedRecord::Attr(std::string_view key) const {
  // Searching from the back lets the latest duplicate win: with "a" from the logger and "b" from
  // the call, the answer is "b".
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    if (it->key != key) continue;
    switch (it->value.kind()) {
      case log::Value::Kind::String:
        return it->value.AsString();
      case log::Value::Kind::Error:
        return it->value.AsError().Message();
      case log::Value::Kind::List: {
        std::string out;
        for (const log::Value& v : it->value.AsList()) {
          // The newline depends on the text so far, so leading empty strings leave no blank line:
          // "" and "x" give "x".
          if (!out.empty()) out += '\n';
          out += v.kind() == log::Value::Kind::String ? v.AsString() : "?";
        }
        return out;
      }
      default:
        return "?";
    }
  }
  return std::nullopt;
}

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  handler_ = std::make_shared<CaptureHandler>(
      [sink = sink_](CapturedRecord r) {
        std::lock_guard lock(sink->mu);
        sink->records.push_back(std::move(r));
      },
      log::Attrs{});
}

std::vector<CapturedRecord> LogCapture::Records() const {
  std::lock_guard lock(sink_->mu);
  return sink_->records;
}

std::vector<CapturedRecord> LogCapture::Find(std::string_view message) const {
  std::vector<CapturedRecord> out;
  // Records() returns a copy, so moving out of it leaves the stored records intact.
  for (auto& r : Records()) {
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(sink_->mu);
  sink_->records.clear();
}

}  // namespace jw::kube::testing

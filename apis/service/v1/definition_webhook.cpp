/*
 * Passes admission requests for Definition objects to the validator registered in this process.
 * ValidateRequest decodes the JSON and picks the Validate method for the operation; that method
 * asks CurrentValidator, which yields an error, a null pointer meaning acceptance, or a validator
 * to call. The switch is atomic and the validator slot is guarded by a mutex, so both can change
 * while requests run.
 */
#include "apis/service/v1/definition_webhook.h"

#include <atomic>
#include <mutex>

#include "apis/service/v1/groupversion_info.h"
#include "kube/manager/manager.h"
#include "kube/webhook/admission.h"

namespace jw::apis::service::v1 {

namespace {

std::atomic<bool> validation_enabled{false};

// A function-local static is built on first use, so registering from another file's static
// initializer works in any order.
std::mutex& ValidatorMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<DefinitionValidator>& ValidatorSlot() {
  static std::shared_ptr<DefinitionValidator> validator;
  return validator;
}

// The validator to ask; nothing when the switch is off; an error when it is
// on and none is registered.
Result<std::shared_ptr<DefinitionValidator>> CurrentValidator() {
  // This null sits inside a successful Result, so callers test twice: first for the error, then
  // for the pointer.
  if (!validation_enabled.load()) return nullptr;
  std::scoped_lock lock(ValidatorMutex());
  if (!ValidatorSlot())
    return Fail(Errorf("validation is enabled but {}", ErrNoValidatorRegistered));
  // The copied shared_ptr keeps the validator alive if another is registered meanwhile. The lock
  // ends here, so validators may run concurrently.
  return ValidatorSlot();
}

Result<void> DecodeInto(const record::RawJSON& raw, Definition& definition) {
  if (raw.IsEmpty()) return Fail("the admission request carries no object");
  return definition.FromJsonText(raw.Bytes());
}

Result<void> ValidateRequest(const kube::webhook::AdmissionRequest& request) {
  Definition definition;
  // Kubernetes sends a deleted object in OldObject and leaves Object empty, which DecodeInto would
  // refuse; hence this case comes first.
  if (request.Operation == "DELETE") {
    if (auto ok = DecodeInto(request.OldObject, definition); !ok) return ok;
    return definition.ValidateDelete();
  }
  if (auto ok = DecodeInto(request.Object, definition); !ok) return ok;
  if (request.Operation == "UPDATE") {
    Definition old;
    if (auto ok = DecodeInto(request.OldObject, old); !ok) return ok;
    return definition.ValidateUpdate(old);
  }
  // Any operation other than DELETE and UPDATE is checked as a create.
  return definition.ValidateCreate();
}

}  // namespace

void SetDefinitionValidation(bool enabled) {
  validation_enabled.store(enabled);
}

bool DefinitionValidationEnabled() {
  return validation_enabled.load();
}

void RegisterDefinitionValidator(std::shared_ptr<DefinitionValidator> validator) {
  std::scoped_lock lock(ValidatorMutex());
  ValidatorSlot() = std::move(validator);
}

Result<void> Definition::ValidateCreate() const {
  auto validator = CurrentValidator();
  if (!validator) return Fail(validator.error());
  return *validator ? (*validator)->ValidateCreate(*this) : Result<void>();
}

Result<void> Definition::ValidateUpdate(const Definition& old) const {
  auto validator = CurrentValidator();
  if (!validator) return Fail(validator.error());
  return *validator ? (*validator)->ValidateUpdate(*this, old) : Result<void>();
}

Result<void> Definition::ValidateDelete() const {
  auto validator = CurrentValidator();
  if (!validator) return Fail(validator.error());
  return *validator ? (*validator)->ValidateDelete(*this) : Result<void>();
}

Result<void> Definition::SetupWebhookWithManager(kube::manager::Manager& mgr) {
  mgr.GetWebhookServer().Register(kube::webhook::ValidatePath(ServiceGroup, Version, kRecordName),
                                  ValidateRequest);
  return {};
}

}  // namespace jw::apis::service::v1

// Admission checks of Definition.
//
// The checks are off until the process turns the validation switch on, and
// then delegate to the one registered validator; with the switch on and no
// validator they refuse with "validation is enabled but no validator
// registered". The agent itself turns nothing on; a program that does gets
// a validating webhook through Definition::SetupWebhookWithManager.
#pragma once

#include <memory>

#include "apis/service/v1/definition.h"
#include "utils/error/error.h"

namespace jw::apis::service::v1 {

inline const Error ErrNoValidatorRegistered = Error::Sentinel("no validator registered");

class DefinitionValidator {
 public:
  virtual ~DefinitionValidator() = default;
  virtual Result<void> ValidateCreate(const Definition& definition) = 0;
  virtual Result<void> ValidateUpdate(const Definition& definition, const Definition& old) = 0;
  virtual Result<void> ValidateDelete(const Definition& definition) = 0;
};

// The process-wide switch; off at start.
void SetDefinitionValidation(bool enabled);
bool DefinitionValidationEnabled();

// The process-wide validator; none at start. nullptr removes it.
void RegisterDefinitionValidator(std::shared_ptr<DefinitionValidator> validator);

}  // namespace jw::apis::service::v1

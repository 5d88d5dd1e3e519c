#pragma once
// The registration of the product's connection classes: each class registered gets a
// provider delegate of its own, wrapped around the provider that the registration
// context already holds for the class.

#include "qormixins/RegisterDataSources.h"

namespace Connect::Pro {

// Runs the registration table with `context`, in order: 44 to 48 of 50 class names,
// depending on local feature flags, one remote flag and test mode, asked as each step
// is reached. Refuses a context without a provider for "netezza" (logic exception
// "prov", nothing registered); a missing provider for a later class ends the table at
// that class with the logic exception "m_delegate", the earlier classes registered.
void Register(IRegistrationContext& context);

} // namespace Connect::Pro

// The registration object that the platform's data-source registration runs.
class RegisterProDataSources : public RegisterDataSources {
public:
    // Installs the process's one registration object as the platform's extra data
    // sources and registers the data-source options; may run more than once.
    static void Populate();

    // Runs Connect::Pro::Register; true when it completed.
    bool RegisterAll(Connect::IRegistrationContext& context) override;
};

/*
 * Fixes a provider's single delegate at construction, refusing a null one and any later addition.
 */
#include "infrastructure/ConnectProviderDelegate.h"

#include "qorcore/NotImplementedException.h"

namespace Connect {

SingleProviderDelegateBase::SingleProviderDelegateBase(ProviderPtr provider) : m_delegate(std::move(provider))
{
    // Tests the member because the parameter has already been moved from.
    if (!m_delegate)
        ThrowLogicException("ConnectProviderDelegate", 20, u"m_delegate");
}

void SingleProviderDelegateBase::AddDelegate(ProviderPtr)
{
    throw NotImplementedException(u"SingleProviderDelegateBase::AddDelegate", QorvaneError::NoError());
}

} // namespace Connect

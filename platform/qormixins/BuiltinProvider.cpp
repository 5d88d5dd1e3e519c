/*
 * Refuses any delegate by throwing, without looking at the argument.
 */
#include "qormixins/BuiltinProvider.h"

#include "qorcore/NotImplementedException.h"

namespace Connect {

void BuiltinProvider::AddDelegate(ProviderPtr)
{
    throw NotImplementedException(u"BuiltinProvider::AddDelegate");
}

} // namespace Connect

/*
 * Turns a null dereference into a logic assertion with a fixed source position and error site.
 */
#include "qorsys/RefCount.h"

namespace RefCntDetail {

void ThrowNullDereference(const TString& text)
{
    ThrowLogicException("modules/foundation/lodra/qorsys/public/qorsys/ReferenceCount", 381, text,
                        QorErrorsError::LogicAssert_0x00BF554A());
}

} // namespace RefCntDetail

/*
 * Tests the counted pointer through copies, moves and a null dereference, and the exceptions'
 * message and error-site texts. A destructor that counts its calls shows when the object goes.
 */
#include "qorsys/QorErrorsError.h"
#include "qorsys/RefCount.h"

#include <gtest/gtest.h>

// The counter is borrowed and must outlive the last reference; with null, destruction goes
// uncounted.
struct IProtocolPool : RefCntObject {
    explicit IProtocolPool(int* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~IProtocolPool() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }
    int value = 7;
    int* m_destroyed;
};

TEST(RefCntPtr, CountsAndReleases)
{
    int destroyed = 0;
    {
        RefCntPtr<IProtocolPool> a = makeRefCnt<IProtocolPool>(&destroyed);
        EXPECT_EQ(a->GetRefCount(), 1);
        {
            RefCntPtr<IProtocolPool> b = a;
            EXPECT_EQ(a->GetRefCount(), 2);
            // A move hands over b's reference, so the count stays 2 and b is left empty. Only the
            // end of the inner scope brings it back to 1, when c goes.
            RefCntPtr<IProtocolPool> c = std::move(b);
            EXPECT_EQ(a->GetRefCount(), 2);
            EXPECT_FALSE(b);
        }
        EXPECT_EQ(a->GetRefCount(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCntPtr, NullDereferenceThrowsLogicException)
{
    RefCntPtr<IProtocolPool> empty;
    try {
        (void)empty->value;
        FAIL() << "no exception";
    } catch (const LogicException& e) {
        // The text contains the struct's name, so renaming the struct means changing this line.
        EXPECT_EQ(e.GetMessage(), TString(u"Null RefCntPtr<IProtocolPool> dereferenced"));
        EXPECT_EQ(e.GetError().GetId(), 0x00BF554Au);
        EXPECT_EQ(e.GetErrorName(), TString(u"LogicException_LogicAssert_0x00BF554A"));
        EXPECT_EQ(e.GetSource(), "modules/foundation/lodra/qorsys/public/qorsys/ReferenceCount");
        EXPECT_EQ(e.GetLine(), 381);
    }
}

TEST(QorvaneException, MessagesStackAndCollate)
{
    QorvaneException e(u"inner", QorErrorsError::LogicAssert_0x00BF554A());
    // The newer message goes in front, joined by ". ", so the outer context reads first.
    e.StackMessageFront(u"outer");
    EXPECT_EQ(e.GetConcatenatedMessages(), TString(u"outer. inner"));
    EXPECT_EQ(std::string(e.what()), "outer. inner");
    EXPECT_TRUE(e.CollateMessagesForLog().contains(u"LogicException_LogicAssert_0x00BF554A"));
    EXPECT_EQ(e.GetError().GetIdText(), TString(u"0x00BF554A"));

    // Without an error site the log text is the bare message.
    QorvaneException plain(u"no site");
    EXPECT_FALSE(plain.GetError().IsError());
    EXPECT_EQ(plain.CollateMessagesForLog(), TString(u"no site"));
}

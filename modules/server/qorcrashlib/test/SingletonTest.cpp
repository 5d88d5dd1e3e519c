/*
 * Checks how Singleton creates, shares and replaces its instance, and that the override holders
 * return what they were given. A counting class with a switchable constructor failure makes each
 * construction visible. Test instances are local objects, so each test installs one and clears it
 * with nullptr before leaving.
 */
#include "ConfigOverrides.h"
#include "MetadataOverrides.h"
#include "Singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace QorErrorReporting;

namespace {

// A service whose constructor can be made to fail, and counts its instances.
class Counted {
public:
    Counted()
    {
        // The exchange clears the flag as it reads it, so one construction fails and the next
        // succeeds. The count rises only after this point, so a failed attempt is not counted.
        if (failNext.exchange(false))
            throw std::runtime_error("constructor failed");
        ++made;
    }
    virtual ~Counted() = default;
    static Counted* GetInstance() { return Singleton<Counted>::GetInstance(); }

    inline static std::atomic<int> made{0};
    inline static std::atomic<bool> failNext{false};

private:
    QOR_SINGLETON_MEMBERS(Counted);
};

// Constructing this also runs the Counted constructor and so raises the count.
class Replacement : public Counted {};

} // namespace

TEST(SingletonTest, OneInstanceMadeOnFirstUseAndRetriedAfterAFailedConstructor)
{
    // The absolute counts below need this to be the first use of Counted in the process.
    Counted::failNext = true;
    EXPECT_THROW(Counted::GetInstance(), std::runtime_error);
    EXPECT_EQ(Counted::made, 0);

    // Many threads asking at once still make exactly one.
    std::vector<std::thread> threads;
    std::vector<Counted*> seen(8);
    // Every thread writes its own element of a vector that is not resized, so no lock is needed; i
    // is captured by value because the loop changes it.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = Counted::GetInstance(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(Counted::made, 1);
    for (Counted* p : seen)
        EXPECT_EQ(p, seen[0]);

    const int madeBefore = Counted::made;
    Replacement replacement;
    Singleton<Counted>::SetTestInstance(&replacement);
    EXPECT_EQ(Counted::GetInstance(), &replacement);
    Singleton<Counted>::SetTestInstance(nullptr);
    // Clearing the replacement brings back the instance made earlier, not a new one.
    EXPECT_EQ(Counted::GetInstance(), seen[0]);
    EXPECT_EQ(Counted::made, madeBefore + 1); // only the replacement was made since
}

TEST(SingletonTest, TestInstanceStandsInBeforeTheRealOneExists)
{
    class FakeOverrides : public MetadataOverrides {};
    FakeOverrides fake;
    Singleton<MetadataOverrides>::SetTestInstance(&fake);
    EXPECT_EQ(MetadataOverrides::GetInstance(), &fake);
    Singleton<MetadataOverrides>::SetTestInstance(nullptr);
    EXPECT_NE(MetadataOverrides::GetInstance(), &fake);
}

TEST(OverridesTest, StoreExactlyWhatWasGiven)
{
    MetadataOverrides metadata;
    EXPECT_EQ(metadata.GetMetadataOptions(), MetadataOptions{});
    MetadataOptions given;
    given.clientIssueId = u"ISSUE-1";
    given.clientProductBeta = u"true";
    metadata.Initialize(given);
    EXPECT_EQ(metadata.GetMetadataOptions(), given);
    // A second Initialize replaces all the options, so fields set earlier do not linger.
    metadata.Initialize(MetadataOptions{});
    EXPECT_EQ(metadata.GetMetadataOptions(), MetadataOptions{});

    ConfigOverrides overrides;
    ConfigOverrideOptions options;
    options.crashDumpDirectories = u"[/a, /b]";
    overrides.Initialize(options);
    EXPECT_EQ(overrides.GetConfigOverrides(), options);
}

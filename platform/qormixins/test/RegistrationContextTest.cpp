/*
 * Tests the two ways into the provider registry. The first test follows platform providers through
 * override and factory in a context of its own; the second runs the whole data-source registration
 * with an extra registration object installed. Both use a local registry, so the process-wide one
 * is not touched.
 */
#include "qormixins/BuiltinProvider.h"
#include "qormixins/RegisterDataSources.h"
#include "qormixins/RegistrationContext.h"

#include <gtest/gtest.h>

using namespace Connect;

namespace {

// A registration object of its own, as a product module would install.
class ExtraRegistration : public RegisterDataSources {
public:
    bool RegisterAll(IRegistrationContext& context) override
    {
        // Looked up before the first registration, to catch the provider that the platform step
        // left for this class.
        seenBeforeRegistering = context.GetProvider(u"oracle");
        context.RegisterProvider(u"oracle", makeRefCnt<BuiltinProvider>());
        context.RegisterProvider(u"mysql", makeRefCnt<BuiltinProvider>());
        // Registers the class a second time, after another one, to show that it keeps its first
        // place in the list.
        context.RegisterProvider(u"oracle", makeRefCnt<BuiltinProvider>());
        return true;
    }
    ProviderPtr seenBeforeRegistering;
};

// Keeps the provider it was made from, so a test can see what reached the factory.
struct Wrapper : BuiltinProvider {
    explicit Wrapper(ProviderPtr p) : inner(std::move(p)) {}
    ProviderPtr inner;
};

} // namespace

TEST(RegistrationContext, PlatformProvidersPassOverridesThenTheFactory)
{
    ProviderRegistry registry;
    std::vector<TString> wrapped;
    RegistrationContext context(
        [&](const TString& name, ProviderPtr& provider) -> ProviderPtr {
            wrapped.push_back(name);
            return makeRefCnt<Wrapper>(provider);
        },
        registry);
    ProviderPtr replacement = makeRefCnt<BuiltinProvider>();
    context.SetOverrideConnectors({{u"b", [&] { return replacement; }}});

    context.AddPlatformProvider(u"a", makeRefCnt<BuiltinProvider>());
    context.AddPlatformProvider(u"b", makeRefCnt<BuiltinProvider>());

    EXPECT_EQ(wrapped, (std::vector<TString>{u"a", u"b"}));
    auto* b = dynamic_cast<Wrapper*>(context.GetProvider(u"b").get());
    ASSERT_NE(b, nullptr);
    // The wrapper holds the replacement, which proves that the override was applied before the
    // factory ran.
    EXPECT_EQ(b->inner, replacement);
    EXPECT_FALSE(context.GetProvider(u"c"));
    EXPECT_TRUE(registry.RegisteredClasses().empty()) << "platform providers are not registrations";

    EXPECT_THROW(context.RegisterProvider(u"a", ProviderPtr()), LogicException);
}

TEST(RegisterDataSources, ExecuteRunsThePlatformThenTheInstalledObject)
{
    ProviderRegistry registry;
    RegistrationContext context({}, registry);
    ExtraRegistration extra;
    RegisterDataSources::extraDataSources = &extra;
    RegisterDataSources().Execute(context);
    // The installed object is a local of this test, so the pointer must be cleared before it goes
    // out of scope.
    RegisterDataSources::extraDataSources = nullptr;

    // Every built-in class has its provider before the installed object runs.
    EXPECT_TRUE(extra.seenBeforeRegistering);
    for (const TString& name : RegisterDataSources::BuiltinClassNames())
        EXPECT_TRUE(registry.Find(name)) << name.toStdString();
    // Registrations replace, and are listed once, in the order of the first.
    EXPECT_EQ(registry.RegisteredClasses(), (std::vector<TString>{u"oracle", u"mysql"}));
    EXPECT_NE(registry.Find(u"oracle"), extra.seenBeforeRegistering);
}

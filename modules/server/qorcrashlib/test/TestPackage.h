#pragma once
// A concrete package for the tests of the package record: fixed answers to what
// only the crash and logs kinds decide.

#include "Package.h"

namespace qortest {

class TestPackage : public QorErrorReporting::Package {
public:
    using Package::Package;
    TString GetPackageUploadName() const override { return GetPackageName(); }
    TString ToString() const override { return GetPackageName(); }
    TString GetProductBuild() const override { return u"1.0"; }
    TString GetProductEdition() const override { return u"test"; }
    TString GetSystemOS() const override { return u"os"; }
    TString GetSystemOSVersion() const override { return u"1.0.0"; }
    TString GetSystemOSArchitecture() const override { return u"x86_64"; }
};

} // namespace qortest

#pragma once
// The bridge between web-based connectors and the web view that shows their pages.
// The protocol server makes one when its client needs a web view and hands it to the
// protocol services; the maker disposes of it with Release.

#include "qorsys/TString.h"

#include <atomic>

class WdcWebViewBridge {
public:
    WdcWebViewBridge(void* parentWindow, int flags);
    WdcWebViewBridge(const WdcWebViewBridge&) = delete;
    WdcWebViewBridge& operator=(const WdcWebViewBridge&) = delete;

    // Disposes of the bridge; it must not be used afterwards.
    void Release();

    void* GetParentWindow() const { return m_parentWindow; }
    int GetFlags() const { return m_flags; }
    // How many bridges exist in the process.
    static int LiveCount();

private:
    ~WdcWebViewBridge();

    void* m_parentWindow;
    int m_flags;
    static std::atomic<int> s_live;
};

// A new bridge for pages shown in `parentWindow` (nullptr: a window of its own).
WdcWebViewBridge* MakeWdcWebViewBridge(void* parentWindow, int flags);

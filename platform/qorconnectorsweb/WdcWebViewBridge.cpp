/*
 * Counts live bridges in one shared atomic, raised in the constructor and lowered in the
 * destructor.
 */
#include "qorconnectorsweb/WdcWebViewBridge.h"

#include "qorsys/StartupTrace.h"

std::atomic<int> WdcWebViewBridge::s_live{0};

WdcWebViewBridge::WdcWebViewBridge(void* parentWindow, int flags) : m_parentWindow(parentWindow), m_flags(flags)
{
    ++s_live;
    StartupTrace::Record("+ WdcWebViewBridge");
}

WdcWebViewBridge::~WdcWebViewBridge()
{
    --s_live;
    StartupTrace::Record("- WdcWebViewBridge");
}

void WdcWebViewBridge::Release()
{
    // The destructor is private, so outside code ends a bridge here; the bridge must have come
    // from new.
    delete this;
}

int WdcWebViewBridge::LiveCount()
{
    return s_live.load();
}

WdcWebViewBridge* MakeWdcWebViewBridge(void* parentWindow, int flags)
{
    return new WdcWebViewBridge(parentWindow, flags);
}

#pragma once
// The desktop's mixins: the user-interface pieces that data sources add to dialogs.

// Registers the desktop mixins; registering twice changes nothing.
void RegisterDesktopMixins();
bool AreDesktopMixinsRegistered();

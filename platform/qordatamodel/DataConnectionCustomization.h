#pragma once
// Data-connection customization files and the automatic data modeler.

class DataConnectionCustomization {
public:
    // Loads the customization files of the installation; loading twice changes nothing.
    static void LoadCustomizationFiles();
    static bool AreCustomizationFilesLoaded();
};

// Makes the automatic data modeler available to the data sources.
void SetupAutomaticDataModeler();
bool IsAutomaticDataModelerSetUp();

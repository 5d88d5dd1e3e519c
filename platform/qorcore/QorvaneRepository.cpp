/*
 * Names the folder after the application's title: "Abc" gives "Abc Repository".
 */
#include "qorcore/QorvaneRepository.h"

#include "qorcore/AppConfig.h"

TString QorvaneRepository::GetDirectoryName(int /*kind*/, const TString& /*language*/)
{
    return AppConfig::GetInstance().GetAppTitle() + u" Repository";
}

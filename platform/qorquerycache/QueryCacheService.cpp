/*
 * Builds the query cache service, which keeps its own copy of the configuration and shares
 * ownership of its client, and marks its lifetime in the startup trace.
 */
#include "qorquerycache/QueryCacheService.h"

#include "qorsys/StartupTrace.h"

RefCntPtr<IQueryCacheService> QueryCacheService::MakeNew(const Config& config, std::shared_ptr<Client> client)
{
    return RefCntPtr<IQueryCacheService>(new QueryCacheService(config, std::move(client)));
}

QueryCacheService::QueryCacheService(const Config& config, std::shared_ptr<Client> client)
    : m_config(config), m_client(std::move(client))
{
    StartupTrace::Record("+ QueryCacheService");
}

QueryCacheService::~QueryCacheService()
{
    StartupTrace::Record("- QueryCacheService");
}

void QueryCacheService::Clear()
{
}

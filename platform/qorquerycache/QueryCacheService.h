#pragma once
// The session's cache of query results.

#include "qorcore/IQueryCacheService.h"

#include <cstddef>
#include <memory>

class QueryCacheService : public IQueryCacheService {
public:
    struct Config {
        std::size_t maxEntries = 1000;
        // How metadata results are kept (the platform's numbers; 0: not at all).
        int metadataCacheMode = 0;
        // Whether results are shared with a cache outside the process.
        bool externalCache = false;
    };
    // Who the cache serves; none for a process without an external cache.
    class Client {
    public:
        virtual ~Client() = default;
    };

    static RefCntPtr<IQueryCacheService> MakeNew(const Config& config, std::shared_ptr<Client> client);

    QueryCacheService(const Config& config, std::shared_ptr<Client> client);
    ~QueryCacheService() override;
    void Clear() override;
    const Config& GetConfig() const { return m_config; }

private:
    Config m_config;
    std::shared_ptr<Client> m_client;
};

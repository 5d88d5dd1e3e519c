#pragma once
// Connectivity errors: the exception that the connectivity layer raises when a
// connection cannot be made, with the details of the failed connection.

#include "qorsys/QorvaneException.h"

#include <functional>
#include <memory>

// The kind of a data-source failure and the category of the query that met it; the
// values are the platform's numbers.
enum class DataSourceExceptionType : int {};
enum class QueryCategory : int {};

struct ConnectivityErrorInfo {
    ConnectivityErrorInfo() = default;
    ConnectivityErrorInfo(DataSourceExceptionType type, TString connectionClass, TString server, TString database,
                          TString user, TString detail, TString stage, QueryCategory category)
        : exceptionType(type), connectionClass(std::move(connectionClass)), server(std::move(server)),
          database(std::move(database)), user(std::move(user)), detail(std::move(detail)), stage(std::move(stage)),
          queryCategory(category)
    {
    }

    DataSourceExceptionType exceptionType{};
    TString connectionClass;
    TString server;
    TString database;
    TString user;
    TString detail;
    // Where the connection failed, e.g. "ConnectivityStage::Unknown".
    TString stage;
    QueryCategory queryCategory{};
};

class ConnectivityException : public QorvaneException {
public:
    ConnectivityException(const TString& message, const TError::ErrorInfo& info, ConnectivityErrorInfo details)
        : QorvaneException(message, info), m_details(std::move(details))
    {
    }

    const ConnectivityErrorInfo& GetConnectivityErrorInfo() const { return m_details; }

    // Throws a copy of this exception as its most-derived type, so that a caller that
    // only holds the base can raise what it was given.
    virtual void Throw() const { throw *this; }

private:
    ConnectivityErrorInfo m_details;
};

class ConnectivityExceptionFactory {
public:
    using Creator = std::function<std::unique_ptr<ConnectivityException>(
        const TString& message, const TError::ErrorInfo& info, const ConnectivityErrorInfo& details)>;

    // A new exception for the caller to raise (with Throw) or keep.
    static std::unique_ptr<ConnectivityException> Create(const TString& message, const TError::ErrorInfo& info,
                                                         const ConnectivityErrorInfo& details);

    // Installs how exceptions are made, for hosts with exception types of their own;
    // an empty creator restores plain ConnectivityExceptions.
    static void SetCreator(Creator creator);
};

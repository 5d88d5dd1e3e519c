#pragma once
// Connectivity errors: the exception that the connectivity layer raises when a
// connection cannot be made, with the details of the failed connection.

#include "qorsys/QorvaneException.h"

#include <functional>
#include <memory>
#include <type_traits>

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
    // only holds the base can raise what it was given. That type is the one the
    // exception was made as through ConnectivityExceptionFactory, or the type of a
    // subclass's own override; a plain ConnectivityException throws itself.
    virtual void Throw() const { m_throwAs(*this); }

private:
    friend class ConnectivityExceptionFactory;
    using ThrowAs = void (*)(const ConnectivityException&);

    // Throws `e` as E when it is one; a copy of only the base part of an E stays a base.
    template <typename E>
    [[noreturn]] static void ThrowAsType(const ConnectivityException& e)
    {
        if (const E* made = dynamic_cast<const E*>(&e))
            throw *made;
        throw e;
    }

    ConnectivityErrorInfo m_details;
    ThrowAs m_throwAs = &ThrowAsType<ConnectivityException>;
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

    // The same for a creator that makes a host's own type E (the type its result
    // points to): Throw then raises E, even when E does not override Throw itself.
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, Creator>)
    static void SetCreator(F creator)
    {
        using Made = std::invoke_result_t<F&, const TString&, const TError::ErrorInfo&, const ConnectivityErrorInfo&>;
        using E = typename Made::element_type;
        static_assert(std::is_base_of_v<ConnectivityException, E>, "a creator makes connectivity exceptions");
        SetCreator(Creator([creator = std::move(creator)](const TString& message, const TError::ErrorInfo& info,
                                                           const ConnectivityErrorInfo& details) mutable
                               -> std::unique_ptr<ConnectivityException> {
            std::unique_ptr<E> made = creator(message, info, details);
            if (made)
                static_cast<ConnectivityException&>(*made).m_throwAs = &ConnectivityException::ThrowAsType<E>;
            return made;
        }));
    }
};

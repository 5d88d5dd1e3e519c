/*
 * Blocks the caller until another process gives the word over a local socket.
 * AwaitInstructionFromTest runs the exchange in a fixed order: listen, take one connection, read
 * one command, compare it. A step that goes wrong throws through Fail with an error site of its
 * own, so a normal return means that the expected command arrived.
 */
#include "TestController.h"

#include "Logger.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

namespace QorErrorReporting {

namespace {

[[noreturn]] void Fail(const TString& message, QorvaneError site)
{
    throw QorvaneException(message, TError::ErrorInfo(std::move(site), TError::ErrorSource::Application, 2));
}

} // namespace

TestController::TestController(const TString& serverName, int waitMs) : m_serverName(serverName), m_waitMs(waitMs) {}

void TestController::AwaitInstructionFromTest()
{
    // Although it has a parent, the server lives on the stack: its destructor runs on return or
    // throw and detaches it from the application object first.
    QLocalServer server(QCoreApplication::instance());
    // Only this user may connect: whoever connects decides whether the upload runs.
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(m_serverName))
        Fail(TFormat(u"Failed to start test controller server '%1'.", m_serverName),
             QorErrorsError::AutoGenError_0x8F23778C());
    Logger::Log(TLog::Info, TFormat(u"Test controller is configured. Waiting for test to connect to server '%1'...",
                                    m_serverName));

    // A connection that is already queued needs no wait and is taken below.
    if (!server.hasPendingConnections()) {
        bool timedOut = false;
        if (!server.waitForNewConnection(m_waitMs, &timedOut)) {
            // Tells a test that never came from a wait that itself failed.
            if (timedOut)
                Fail(TFormat(u"Timedout waiting for test to connect to test controller server '%1'.", m_serverName),
                     QorErrorsError::AutoGenError_0x8F23BBD0());
            Fail(TFormat(u"The test controller server '%1' failed to wait for a new connection.", m_serverName),
                 QorErrorsError::AutoGenError_0x8F230A8A());
        }
    }
    // A child of the server: closed and freed with it.
    QLocalSocket* connection = server.nextPendingConnection();
    Logger::Log(TLog::Info, u"Test controller received connection, waiting for signal to continue execution.");

    // The full wait starts again here, so with the default of 120000 ms the call can block for
    // about 240 seconds in all.
    if (!connection->waitForReadyRead(m_waitMs))
        Fail(TFormat(u"The test controller server '%1' failed to wait for incoming data.", m_serverName),
             QorErrorsError::AutoGenError_0x8F233614());
    const QByteArray bytes = connection->readAll();
    const TString command = TString::fromUtf8(bytes.constData(), bytes.size());
    // The comparison is exact: "continue" followed by a line break is refused too.
    if (command != u"continue")
        Fail(TFormat(u"Received unsupported command '%1' from test.Only supported command is \"continue\".", command),
             QorErrorsError::AutoGenError_0x8F23ED77());
    Logger::Log(TLog::Info, u"Test controller received signal to continue execution.");
}

} // namespace QorErrorReporting

/*
 * Answers the JSON requests of one client. ProcessNext reads a message, Handle turns it into a
 * Reply, and ProcessNext then sends the bulk data, if there is any, followed by the response. A
 * Goodbye or a signalled cancel event sets m_done. When both admin pipes are given, a second
 * thread runs ServeAdmin and answers pings while the main requests go on. StopAdmin ends that
 * thread, called from Finish or at the latest from the destructor.
 */
#include "qormixins/DiagnosticDispatcher.h"

#include "qorcore/AppConfig.h"
#include "qorcore/IThreadContext.h"
#include "qorcore/QorvaneCmdLine.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorcoreplatform/TLogger.h"
#include "qormixins/PipeMessageSink.h"
#include "qormixins/PipeMessageSource.h"
#include "qormixins/ProtocolError.h"
#include "qormixins/ProviderRegistry.h"
#include "qorsys/TFormat.h"

#include "IPC_Connection.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& value)
{
    // Text that is not valid UTF-8 is replaced, never thrown about.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ErrorReply(const char* why)
{
    return Dump(Json{{"error", why}});
}

std::optional<Json> ParseRequest(std::string_view text)
{
    // The last argument turns parse exceptions off, so broken text comes back as a discarded
    // value. A request must be an object with a string "op"; further fields are left for the
    // branch that handles the op.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object() || !value.contains("op") || !value["op"].is_string())
        return std::nullopt;
    return value;
}

// Gives null when the field is missing or is no string. The pointer leads into `request`, so it is
// valid only while that object lives.
const Json* StringField(const Json& request, const char* name)
{
    auto it = request.find(name);
    return it != request.end() && it->is_string() ? &*it : nullptr;
}

// An option's value as requests may show it: the values of secret keys are hidden.
TString ShownValue(const TString& key, const TString& value)
{
    // The masking works on a whole "key=value" argument, so one is put together here and the key
    // and "=" are cut off again. For the key "lang" the cut comes after 5 characters. This relies
    // on the masking leaving the key as it is.
    const TString masked = QorvaneCmdLine::MaskSecretArgument(key + u"=" + value);
    return masked.mid(key.size() + 1);
}

TString SessionLanguage()
{
    // A thread without a context and a context without a session both give an empty language.
    IThreadContext* context = QorvaneTls::GetThreadContext();
    if (!context)
        return TString();
    const RefCntPtr<SessionContext> session = context->GetSessionContext();
    return session ? session->GetLanguage() : TString();
}

} // namespace

// Members are initialised in the order the class declares them, so m_services must be declared
// before m_lease, which is made from the object it points to. The parameter `services` has been
// moved from and must not be used in its place.
DiagnosticDispatcher::DiagnosticDispatcher(RefCntPtr<ExternalProtocolServices> services, int client,
                                           bool fromListener,
                                           std::shared_ptr<ExternalProtocol::PipeMessageSource> adminIn,
                                           std::shared_ptr<ExternalProtocol::PipeMessageSink> adminOut,
                                           RefCntPtr<AsyncTask::CancelEvent> cancel)
    : m_services(std::move(services)), m_lease(*m_services), m_client(client), m_fromListener(fromListener),
      m_adminIn(std::move(adminIn)), m_adminOut(std::move(adminOut)), m_cancel(std::move(cancel))
{
    // The thread starts in the body, when all members are ready for ServeAdmin to use. It needs
    // both pipes; with only one, no admin requests are served.
    if (m_adminIn && m_adminOut)
        m_adminThread = std::thread([this] { ServeAdmin(); });
}

DiagnosticDispatcher::~DiagnosticDispatcher()
{
    // Destroying a std::thread that is still joinable would end the program, and the thread uses
    // this object's members.
    StopAdmin();
}

void DiagnosticDispatcher::ProcessNext(ExternalProtocol::PipeMessageSource& request,
                                       ExternalProtocol::PipeMessageSink& response,
                                       ExternalProtocol::PipeMessageSink& data)
{
    // Checked before the read, so a cancelled dispatcher takes no further request.
    if (m_cancel && m_cancel->IsSignaled()) {
        m_done = true;
        return;
    }
    const std::string message = request.Read();
    const Reply reply = Handle(message);
    // The bulk bytes go out on their own pipe before the response is written. They are made piece
    // by piece, and `offset` counts from the start of the whole stream, so the content does not
    // depend on how the stream is cut.
    if (reply.dataBytes > 0)
        data.WriteStreamed(reply.dataBytes, [](char* piece, std::size_t offset, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i)
                piece[i] = DataByte(offset + i);
        });
    response.Write(reply.response);
    // m_done is set after the write, so the client still gets the answer to its Goodbye.
    if (reply.done) {
        LogMessage(TLog::Info, TFormat(u"Client %1 said goodbye", m_client));
        m_done = true;
    }
}

// Picks the branch by the exact, case-sensitive op. A bad request gets an error reply instead of
// an exception. Handle itself sends nothing and ends nothing: dataBytes and done in the Reply tell
// ProcessNext what to do.
DiagnosticDispatcher::Reply DiagnosticDispatcher::Handle(std::string_view text) const
{
    Reply reply;
    const std::optional<Json> parsed = ParseRequest(text);
    if (!parsed) {
        reply.response = ErrorReply("malformed request");
        return reply;
    }
    const Json& request = *parsed;
    const std::string op = request["op"].get<std::string>();
    // Only the op is logged, not the other fields of the request.
    if (m_services->IsLoggingForTests())
        LogMessage(TLog::Info, TFormat(u"Client %1 request: %2", m_client, TString::fromStdString(op)));

    if (op == "Echo") {
        const Json* textField = StringField(request, "text");
        reply.response = textField ? Dump(Json{{"op", "Echo"}, {"text", *textField}}) : ErrorReply("Echo needs a text");
    } else if (op == "Info") {
        const AppConfig& config = AppConfig::GetInstance();
        Json options = Json::object();
        // Held in a local so that the map lives as long as the loop over its entries.
        const AppOptions::Map set = config.GetAppOptions();
        for (const auto& [key, value] : set.GetAll())
            options[key.toStdString()] = ShownValue(key, value).toStdString();
        reply.response = Dump(Json{{"op", "Info"},
                                   {"fromListener", m_fromListener},
                                   {"testMode", config.GetTestMode()},
                                   {"edition", config.GetProductEdition()},
                                   {"language", SessionLanguage().toStdString()},
                                   {"options", std::move(options)},
                                   {"client", m_client},
                                   {"clients", m_services->ActiveClients()},
                                   {"proxyKeySet", m_services->HasProxyPublicKey()}});
    } else if (op == "GetOption") {
        const Json* keyField = StringField(request, "key");
        if (!keyField) {
            reply.response = ErrorReply("GetOption needs a key");
        } else {
            const TString key = TString::fromStdString(keyField->get<std::string>());
            const AppOptions::Map options = AppConfig::GetInstance().GetAppOptions();
            // "set" lets the client tell an option that is missing from one set to empty text,
            // since "value" is empty for both.
            const bool set = options.IsOptionSet(key);
            const TString value = set ? ShownValue(key, options.GetOptionValue(key)) : TString();
            reply.response = Dump(Json{{"key", *keyField}, {"set", set}, {"value", value.toStdString()}});
        }
    } else if (op == "IsFeatureOn") {
        const Json* nameField = StringField(request, "name");
        if (!nameField) {
            reply.response = ErrorReply("IsFeatureOn needs a name");
        } else {
            const FeatureFlagId id = GetDefaultFeatureIdLookup().GetId(TString::fromStdString(nameField->get<std::string>()));
            // An id of 0 is answered as off without asking FeatureFlags.
            reply.response = Dump(Json{{"name", *nameField}, {"on", id != 0 && FeatureFlags::IsOn(id)}});
        }
    } else if (op == "ListConnectionClasses") {
        Json classes = Json::array();
        for (const TString& name : Connect::ProviderRegistry::Instance().RegisteredClasses())
            classes.push_back(name.toStdString());
        reply.response = Dump(Json{{"classes", std::move(classes)}});
    } else if (op == "SendData") {
        auto it = request.find("bytes");
        // The type is tested before the value is read, so "10" and 1.5 are refused, as is 0.
        const bool valid = it != request.end() && it->is_number_integer() && it->get<long long>() >= 1 &&
                           it->get<long long>() <= static_cast<long long>(ExternalProtocol::PipeMessageSource::kMaxMessageSize);
        if (!valid) {
            // The limit is written out in this text, so it has to change together with
            // kMaxMessageSize.
            reply.response = ErrorReply("SendData needs bytes from 1 to 16777216");
        } else {
            reply.dataBytes = static_cast<std::size_t>(it->get<long long>());
            reply.response = Dump(Json{{"ok", true}});
        }
    } else if (op == "Goodbye") {
        reply.response = Dump(Json{{"ok", true}});
        reply.done = true;
    } else {
        reply.response = ErrorReply("unknown op");
    }

    // The response is held to the same size limit as a message. dataBytes is cleared so that no
    // bulk data goes out ahead of an error.
    if (reply.response.size() > ExternalProtocol::PipeMessageSource::kMaxMessageSize) {
        reply.response = ErrorReply("response too large");
        reply.dataBytes = 0;
    }
    return reply;
}

std::string DiagnosticDispatcher::HandleAdmin(std::string_view text)
{
    const std::optional<Json> parsed = ParseRequest(text);
    if (!parsed)
        return ErrorReply("malformed request");
    // ParseRequest has already made sure that "op" exists and is a string.
    if ((*parsed)["op"] == "Ping")
        return Dump(Json{{"op", "Pong"}});
    return ErrorReply("unknown op");
}

void DiagnosticDispatcher::ServeAdmin()
{
    try {
        // The flag is looked at only between messages; a read that is already waiting ends when
        // the connection is closed.
        while (!m_stopping.load()) {
            const std::string message = m_adminIn->Read();
            m_adminOut->Write(HandleAdmin(message));
        }
    } catch (const IPC_Connection::ipc_connection_closed&) {
        // The client went, or Finish closed the connection: nothing more to answer.
    } catch (const std::exception& e) {
        // While stopping, an error is the expected result of closing the connection and is not
        // logged. Otherwise it is logged and the connection is closed, as this loop answers
        // nothing more.
        if (!m_stopping.load()) {
            LogMessage(TLog::Warn, TFormat(u"Client %1 admin connection closed: %2", m_client,
                                           TString::fromUtf8(e.what(), -1)));
            m_adminIn->Disconnect();
        }
    }
}

void DiagnosticDispatcher::StopAdmin()
{
    // Makes a second call harmless: after the join the thread is no longer joinable, so the
    // destructor can follow Finish.
    if (!m_adminThread.joinable())
        return;
    // Set before the disconnect, so that ServeAdmin takes the resulting error for a shutdown.
    m_stopping = true;
    // Closing the connection ends a read that waits for the client.
    m_adminIn->Disconnect();
    m_adminThread.join();
}

void DiagnosticDispatcher::Finish()
{
    // Returns only after the admin thread has ended, so m_done is set when no admin answer is
    // still under way.
    StopAdmin();
    m_done = true;
}

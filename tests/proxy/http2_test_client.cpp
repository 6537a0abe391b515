#include "tests/proxy/http2_test_client.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace lumora::test {

namespace asio = boost::asio;

ssize_t Http2Client::ReadUpload(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void*) {
    auto& upload = *static_cast<Upload*>(source->ptr);
    const std::size_t count = std::min(length, upload.bytes.size() - upload.sent);
    std::memcpy(buffer, upload.bytes.data() + upload.sent, count);
    upload.sent += count;
    if (upload.sent == upload.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
}

Http2Client::Http2Client(const TestCertificateAuthority& ca, unsigned short port,
                         std::string serverName)
    : context(ca.ClientContext()), stream(io, *context) {
    static constexpr unsigned char kH2[] = "\x02h2";
    SSL_set_alpn_protos(stream.native_handle(), kH2, sizeof kH2 - 1);
    stream.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
    stream.next_layer().set_option(asio::ip::tcp::no_delay(true));
    SSL_set_tlsext_host_name(stream.native_handle(), serverName.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(serverName));
    stream.handshake(asio::ssl::stream_base::client);

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnClose);
    nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    Flush();
}

Http2Client::~Http2Client() {
    nghttp2_session_del(session);
}

std::string Http2Client::Protocol() {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
    return std::string(reinterpret_cast<const char*>(protocol), length);
}

std::int32_t Http2Client::Request(std::string_view method, std::string_view authority,
                                  std::string_view path, const HeaderList& fields,
                                  std::string_view body) {
    std::vector<std::pair<std::string, std::string>> all = {{":method", std::string(method)},
                                                            {":scheme", "https"},
                                                            {":authority", std::string(authority)},
                                                            {":path", std::string(path)}};
    for (const auto& field : fields) all.push_back(field);
    std::vector<nghttp2_nv> list;
    for (auto& [name, value] : all) {
        list.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                        reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    std::int32_t id = 0;
    if (body.empty()) {
        id = nghttp2_submit_request(session, nullptr, list.data(), list.size(), nullptr, nullptr);
    } else {
        provider.source.ptr = &uploads.emplace_back(Upload{std::string(body)});
        provider.read_callback = &ReadUpload;
        id = nghttp2_submit_request(session, nullptr, list.data(), list.size(), &provider, nullptr);
    }
    if (id < 0) throw std::runtime_error("request not submitted");
    answers[id];
    return id;
}

void Http2Client::Reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    Flush();
}

void Http2Client::SendRaw(std::string_view bytes) {
    Flush();
    boost::system::error_code error;
    asio::write(stream, asio::buffer(bytes.data(), bytes.size()), error);
}

void Http2Client::Flush() {
    for (;;) {
        const std::uint8_t* bytes = nullptr;
        const ssize_t length = nghttp2_session_mem_send(session, &bytes);
        if (length <= 0) return;
        boost::system::error_code error;
        asio::write(stream, asio::buffer(bytes, static_cast<std::size_t>(length)), error);
        if (error) return;
    }
}

bool Http2Client::RunUntil(const std::function<bool()>& done) {
    char buffer[16384];
    while (!ended) {
        Flush();
        if (done()) return true;
        boost::system::error_code error;
        const std::size_t got = stream.read_some(asio::buffer(buffer), error);
        if (error) {
            ended = true;
            break;
        }
        if (nghttp2_session_mem_recv(session, reinterpret_cast<std::uint8_t*>(buffer), got) < 0) {
            ended = true;
        }
    }
    return done();
}

void Http2Client::ReadRawUntilEnd() {
    std::string received;
    char buffer[16384];
    for (;;) {
        boost::system::error_code error;
        const std::size_t got = stream.read_some(asio::buffer(buffer), error);
        if (error) break;
        received.append(buffer, got);
    }
    ended = true;
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(received[at]); };
    std::size_t at = 0;
    while (at + 9 <= received.size()) {
        const std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
        if (at + 9 + length > received.size()) break;
        if (byte(at + 3) == NGHTTP2_GOAWAY && length >= 8) {
            const auto word = [&](std::size_t from) {
                return (std::uint32_t{byte(from)} << 24) | (std::uint32_t{byte(from + 1)} << 16) |
                       (std::uint32_t{byte(from + 2)} << 8) | byte(from + 3);
            };
            goaway = true;
            goawayLastStream = static_cast<std::int32_t>(word(at + 9) & 0x7fffffff);
            goawayCode = word(at + 13);
        }
        at += 9 + length;
    }
}

std::string Http2Client::Frame(std::uint8_t type, std::uint8_t flags, std::int32_t id,
                               std::string_view payload) {
    std::string frame;
    const std::size_t length = payload.size();
    frame += static_cast<char>(length >> 16);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length);
    frame += static_cast<char>(type);
    frame += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(id >> shift);
    frame += payload;
    return frame;
}

std::string Http2Client::GetBlock(std::string_view authority, std::string_view path) {
    // :method GET, :scheme https (static table entries 2 and 7), then :authority (1) and
    // :path (4) as literals without indexing.
    std::string block = "\x82\x87";
    block += '\x01';
    block += static_cast<char>(authority.size());
    block += authority;
    block += '\x04';
    block += static_cast<char>(path.size());
    block += path;
    return block;
}

int Http2Client::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t nameLength, const std::uint8_t* value,
                          std::size_t valueLength, std::uint8_t, void* data) {
    auto& self = *static_cast<Http2Client*>(data);
    const std::string key(reinterpret_cast<const char*>(name), nameLength);
    const std::string text(reinterpret_cast<const char*>(value), valueLength);
    Answer& answer = self.answers[frame->hd.stream_id];
    if (key == ":status") {
        answer.status = std::stoi(text);
    } else {
        answer.headers.emplace_back(key, text);
    }
    return 0;
}

int Http2Client::OnData(nghttp2_session* session, std::uint8_t, std::int32_t id,
                        const std::uint8_t* bytes, std::size_t length, void* data) {
    auto& self = *static_cast<Http2Client*>(data);
    self.answers[id].body.append(reinterpret_cast<const char*>(bytes), length);
    (void)session;
    return 0;
}

int Http2Client::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    auto& self = *static_cast<Http2Client*>(data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        self.goaway = true;
        self.goawayCode = frame->goaway.error_code;
        self.goawayLastStream = frame->goaway.last_stream_id;
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
        self.answers[frame->hd.stream_id].error = frame->rst_stream.error_code;
    }
    return 0;
}

int Http2Client::OnClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* data) {
    static_cast<Http2Client*>(data)->answers[id].closed = true;
    return 0;
}

}  // namespace lumora::test

// ondrel-paced-relay --port <port> --upstream <port>
//
// Stands between the installer and the development service, both on
// 127.0.0.1, and passes every request and answer through unchanged, except
// that a package download (a path holding "download" answered with 200, or
// with 206 for a range) is sent in pieces at the pace its standard input sets: its size goes out in
// Content-Length at once, then before each piece the relay reads one line
// holding the number of bytes to send next. At the end of its standard input
// it sends the rest. So a test can hold a download at an exact byte count for
// as long as it needs, without any timing.
//
// Standard output: "Relaying on <port>" once it listens; "paced <size>" when a
// package download starts; "sent <bytes>" after each piece (the total so far);
// then one line per request answered: method, path, status.

#include <httplib.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

namespace
{
int portArgument (int argc, char* argv[], const std::string& name)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name)
            return std::stoi (argv[i + 1]);

    throw std::runtime_error ("missing " + name);
}

// How many bytes to send next: the number on the next line of standard
// input, or everything left once it has ended.
size_t nextPiece (size_t left)
{
    std::string line;

    if (! std::getline (std::cin, line))
        return left;

    return std::min (left, (size_t) std::stoull (line));
}
} // namespace

int main (int argc, char* argv[])
{
    try
    {
        const auto port = portArgument (argc, argv, "--port");
        const auto upstreamPort = portArgument (argc, argv, "--upstream");

        httplib::Server server;
        server.set_socket_options ([] (socket_t socket) {
            int yes = 1;
            ::setsockopt (socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
        });
        server.set_write_timeout (600, 0);

        const auto relay = [upstreamPort] (const httplib::Request& request, httplib::Response& response) {
            // The service answers the range; httplib must not cut its answer
            // once more.
            const_cast<httplib::Request&> (request).ranges.clear();

            httplib::Client upstream ("127.0.0.1", upstreamPort);
            upstream.set_read_timeout (120, 0);

            httplib::Headers headers;
            for (const auto* name : { "User-Agent", "Content-Type", "Range", "If-Range" })
                if (request.has_header (name))
                    headers.emplace (name, request.get_header_value (name));

            const auto answer = request.method == "POST"
                                    ? upstream.Post (request.target.c_str(), headers, request.body, request.get_header_value ("Content-Type").c_str())
                                    : upstream.Get (request.target.c_str(), headers);

            if (! answer)
            {
                response.status = 502;
                return;
            }

            response.status = answer->status;
            const auto type = answer->get_header_value ("Content-Type");

            for (const auto* name : { "ETag", "Content-Range" })
                if (answer->has_header (name))
                    response.set_header (name, answer->get_header_value (name));

            if ((answer->status != 200 && answer->status != 206) || request.path.find ("download") == std::string::npos)
                return response.set_content (answer->body, type.c_str());

            auto body = std::make_shared<std::string> (answer->body);
            std::cout << "paced " << body->size() << std::endl;

            response.set_content_provider (body->size(), type.c_str(), [body] (size_t offset, size_t, httplib::DataSink& sink) {
                const auto piece = nextPiece (body->size() - offset);
                if (! sink.write (body->data() + offset, piece))
                    return false;
                std::cout << "sent " << offset + piece << std::endl;
                return true;
            });
        };

        server.Get (".*", relay);
        server.Post (".*", relay);
        server.set_logger ([] (const httplib::Request& request, const httplib::Response& response) {
            std::cout << request.method << " " << request.path << " " << response.status << std::endl;
        });

        if (! server.bind_to_port ("127.0.0.1", port))
            throw std::runtime_error ("cannot listen on 127.0.0.1:" + std::to_string (port));

        std::cout << "Relaying on " << port << std::endl;
        server.listen_after_bind();
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-paced-relay: " << failure.what() << std::endl;
        return 1;
    }
}

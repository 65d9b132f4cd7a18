// plinket-docserver: a local document server to try plinket against and to test it with.
#include "common/failure.h"
#include "common/host_text.h"
#include "options.h"
#include "server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string show_endpoint(const tcp::endpoint& ep) {
    return plinket::host_for_text(ep.address().to_string()) + ":" + std::to_string(ep.port());
}

std::string lower_first(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

int fail(const std::string& message) {
    std::cerr << "plinket-docserver: " << message << std::endl;
    return 1;
}

}  // namespace

int run_server(int argc, char** argv) {
    // A client that hangs up mid-answer must cost one write error, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Started in the background by a script, we would inherit an ignored SIGINT; ^C and kill must stop us.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);

    docserver::options opts;
    try {
        opts = docserver::parse_options(argc, argv);
    } catch (const plinket::failure& f) {
        return fail(f.what());
    }
    if (opts.help) {
        std::cout << docserver::help_text();
        return 0;
    }

    if (!opts.answer_file.empty()) {
        std::ifstream in(opts.answer_file, std::ios::binary);
        std::ostringstream bytes;
        if (in) bytes << in.rdbuf();
        if (!in || in.bad())
            return fail("cannot read the answer file " + opts.answer_file.string() + ": " + std::strerror(errno));
        opts.answer_bytes = std::move(bytes).str();
    }

    std::error_code fs_ec;
    std::filesystem::create_directories(opts.store, fs_ec);
    if (fs_ec || !std::filesystem::is_directory(opts.store))
        return fail("cannot use store directory " + opts.store.string() + ": " +
                    (fs_ec ? fs_ec.message() : std::string("not a directory")));

    net::io_context ioc;
    tcp::acceptor acceptor(ioc);
    std::string where = plinket::host_for_text(opts.host) + ":" + std::to_string(opts.port);
    try {
        tcp::resolver resolver(ioc);
        auto results = resolver.resolve(opts.host, std::to_string(opts.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service);
        tcp::endpoint ep = results.begin()->endpoint();
        acceptor.open(ep.protocol());
        // Lets a restarted server take its port back from TIME_WAIT; a live listener still blocks it.
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
    } catch (const boost::system::system_error& e) {
        return fail("cannot listen on " + where + ": " + lower_first(e.code().message()));
    }

    std::cout << "plinket-docserver: listening on " << show_endpoint(acceptor.local_endpoint()) << std::endl;
    std::cout << "plinket-docserver: storing documents in " << std::filesystem::absolute(opts.store).string()
              << std::endl;

    for (;;) {
        tcp::socket socket(ioc);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) {
            // Usually out of file descriptors: give connections a moment to finish.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        try {
            std::thread(docserver::serve_connection, std::move(socket), std::cref(opts)).detach();
        } catch (const std::system_error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no thread to be had: drop this one
        }
    }
}

int main(int argc, char** argv) {
    try {
        return run_server(argc, argv);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// plinket: encode a JSON subdocument as a MessagePack blob and deliver it to the document server.
#include <cstdio>
#include <exception>

#include "blob/create_subdoc.h"
#include "upload/write_to_db.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("Usage: plinket <subdoc.json> <subdoc_type> <tr181> <MAC>\n", stdout);
        return 1;
    }
    try {
        const plinket::run_values run{argv[1], argv[2], argv[3], argv[4], std::string(argv[2]) + ".msgpack"};
        plinket::work_file file = plinket::create_subdoc(run);
        plinket::writeToDB(run, file, PLINKET_SERVER_HOST, plinket::post_timeouts{}, stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plinket: %s\n", e.what());
        return 1;
    }
}

// simdjson-parse FILE
// The reference for the blob benchmark: load and parse FILE with simdjson's DOM parser and
// nothing else. Exit 0 when it parses, 1 when it doesn't.
#include <simdjson.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: simdjson-parse FILE\n");
        return 2;
    }
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (auto error = parser.load(argv[1]).get(root)) {
        std::fprintf(stderr, "simdjson-parse: %s: %s\n", argv[1], simdjson::error_message(error));
        return 1;
    }
    // Touch the root so the result is used, as a real reader would at least do.
    volatile bool container = root.is_object() || root.is_array();
    (void)container;
    return 0;
}

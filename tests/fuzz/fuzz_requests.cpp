// Feeds arbitrary bytes to the HTTP/1.1 framing as a request's bytes, as the matchmaker reads them,
// whole and in pieces. Built with libFuzzer under clang (./dev fuzz); otherwise a runner that
// replays the corpus.
#include "FramingDriver.h"
#include "FuzzReplay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    driveFraming(QRBHttpParser::Kind::Request, data, size);
    return 0;
}

#ifndef QRB_LIBFUZZER
int main(int argc, char *argv[])
{
    return replayCorpus(argc, argv, LLVMFuzzerTestOneInput);
}
#endif

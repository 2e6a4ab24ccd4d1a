/* The sensor-agent line receiver and the readers of the agent's answers on
 * arbitrary bytes, fed in reads of arbitrary sizes as a connection would
 * bring them.  Every line handed out must be the next line of the stream,
 * cut to the buffer, with its newline and terminator inside the buffer. */
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output-plugins/sguil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    uint32_t expected = in.ConsumeIntegral<uint32_t>();
    uint32_t oldest = in.ConsumeIntegral<uint32_t>();
    bool late = in.ConsumeBool();

    SguilRecvState rs;
    memset(&rs, 0, sizeof(rs));
    std::string stream;
    std::vector<std::string> got;
    char line[SGUIL_LINE_SIZE];
    memset(line, 0, sizeof(line));
    size_t line_len = 0;

    while (in.remaining_bytes() > 0) {
        size_t n = in.ConsumeIntegralInRange<size_t>(1, SGUIL_LINE_SIZE);
        std::vector<uint8_t> chunk = in.ConsumeBytes<uint8_t>(n);
        if (chunk.empty())
            break;
        memcpy(rs.buf, chunk.data(), chunk.size());
        rs.pos = 0;
        rs.len = chunk.size();
        stream.append(chunk.begin(), chunk.end());
        while (SguilLineTake(&rs, line, &line_len)) {
            if (line_len < 1 || line_len > SGUIL_LINE_SIZE - 1 || line[line_len - 1] != '\n' || line[line_len] != '\0')
                abort();
            got.emplace_back(line, line_len);
            uint16_t sensor_id;
            uint32_t last_cid;
            SguilParseSidCidResponse(line, &sensor_id, &last_cid);
            SguilAnswer a = SguilParseAnswer(line, expected, oldest, late);
            if (a == SGUIL_ANSWER_LATE_SIDCID && !late)
                abort();
            memset(line, 0, sizeof(line));
            line_len = 0;
        }
        if (rs.pos != 0 || rs.len != 0)
            abort();
    }

    /* the same lines split from the whole stream at once */
    size_t start = 0, k = 0;
    for (size_t nl; (nl = stream.find('\n', start)) != std::string::npos; start = nl + 1, k++) {
        std::string want = stream.substr(start, std::min(nl - start, (size_t)SGUIL_LINE_SIZE - 2)) + "\n";
        if (k >= got.size() || got[k] != want)
            abort();
    }
    if (k != got.size())
        abort();
    return 0;
}

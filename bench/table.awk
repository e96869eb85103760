# Turns result rows "server round cell rate p50 p99 errors cpu" into one
# table: per cell and server the geometric mean over rounds (with the range)
# of messages/s (and the bytes/s they make), of p50 and p99, of the per-round
# ratio to the reference, and of the server's CPU seconds (user + system) per
# 10 000 echoes. A stream cell (depth "stream") counts
# each BYTES-long stretch of the echo as a message and has no latency.
# Variables: servers (space-separated, in print order), cells (likewise),
# reference (server the ratios are taken to).
function geo(key, n,   s) { s = sum_log[key]; return n > 0 ? exp(s / n) : 0 }
function note(key, v) {
    if (v <= 0) return
    sum_log[key] += log(v); n_of[key]++
    if (!(key in lo) || v < lo[key]) lo[key] = v
    if (!(key in hi) || v > hi[key]) hi[key] = v
}
function spread(key, fmt) {
    if (!n_of[key]) return "-"
    return sprintf(fmt " (" fmt "-" fmt ")", geo(key, n_of[key]), lo[key], hi[key])
}
{
    server = $1; round = $2; cell = $3
    rate[server, round, cell] = $4
    note("rate" SUBSEP server SUBSEP cell, $4)
    note("p50" SUBSEP server SUBSEP cell, $5)
    note("p99" SUBSEP server SUBSEP cell, $6)
    errors[server, cell] += $7
    note("cpu" SUBSEP server SUBSEP cell, $8)
    rounds[round] = 1
}
END {
    ns = split(servers, s_list, " "); nc = split(cells, c_list, " ")
    for (c = 1; c <= nc; c++) for (i = 1; i <= ns; i++) for (r in rounds) {
        ref = rate[reference, r, c_list[c]]; mine = rate[s_list[i], r, c_list[c]]
        if (ref > 0 && mine > 0) note("ratio" SUBSEP s_list[i] SUBSEP c_list[c], mine / ref)
    }
    fmt = "%-20s %-10s %-28s %-9s %-26s %-26s %-20s %-7s %s\n"
    printf fmt, "conns x bytes x d", "server", "msg/s (range)", "MB/s", "p50 us (range)", \
        "p99 us (range)", "x " reference " (range)", "errors", "cpu s/10k echoes"
    for (c = 1; c <= nc; c++) {
        label = c_list[c]; gsub(":", " x ", label)
        split(c_list[c], part, ":")
        for (i = 1; i <= ns; i++) {
            k = s_list[i] SUBSEP c_list[c]
            mbps = n_of["rate" SUBSEP k] ? sprintf("%.1f", geo("rate" SUBSEP k, n_of["rate" SUBSEP k]) * part[2] / 1e6) : "-"
            printf fmt, (i == 1 ? label : ""), s_list[i], spread("rate" SUBSEP k, "%.0f"), mbps, \
                spread("p50" SUBSEP k, "%.1f"), spread("p99" SUBSEP k, "%.1f"), \
                spread("ratio" SUBSEP k, "%.2f"), errors[s_list[i], c_list[c]] + 0, \
                (n_of["cpu" SUBSEP k] ? sprintf("%.3f", geo("cpu" SUBSEP k, n_of["cpu" SUBSEP k])) : "-")
        }
    }
}

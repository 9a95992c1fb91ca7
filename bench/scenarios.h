// Each scenario registers its variants, groups and rows with the harness.
#ifndef DIDIROVU_BENCH_SCENARIOS_H_
#define DIDIROVU_BENCH_SCENARIOS_H_

#include "bench/harness.h"

namespace bench {

void RegisterInbound(Harness* harness);      // S1 throughput, S2 wake latency
void RegisterPool(Harness* harness);         // S3 pool, pool memory
void RegisterSending(Harness* harness);      // S4
void RegisterDocuments(Harness* harness);    // S5
void RegisterMemberTable(Harness* harness);  // S6, table memory
void RegisterLogout(Harness* harness);       // L1
#if defined(DIDIROVU_BENCH_END_TO_END)
void RegisterEndToEnd(Harness* harness);  // E1 latency, E2 fan-out, M3 idle client
void ShutdownEndToEnd();                  // stops what RegisterEndToEnd's runs started
#endif
#if defined(DIDIROVU_BENCH_CLUSTER)
void RegisterCluster(Harness* harness);  // C1 cluster fan-out, C2 latency across nodes
void ShutdownCluster();                  // stops the NATS servers and roomd nodes C1 and C2 started
#endif

}  // namespace bench

#endif  // DIDIROVU_BENCH_SCENARIOS_H_

// The benchmark families that BenchMain registers.
#pragma once

namespace quill::bench {

// eval/<formula>/<system>: nanoseconds per evaluation of every system.
void RegisterEvalBenchmarks();
// compile/<formula>/<system>, length/<model>/<terms>, the 10 MB formula and
// names/register/<n>, names/compile/<model>/<n>.
void RegisterCompileBenchmarks();
// threads/<formula>/<points>/<threads>: EvaluateBatch on one and two threads.
void RegisterThreadsBenchmarks();
// throw/host/<routines> and throw/routine/<routines>: C++ exceptions with
// many routines in the code arena; evaluators/<model>/<n>: n evaluators with
// three host functions each, alive at once.
void RegisterArenaBenchmarks();
// columns/<shape>/<rows>: four named columns against x, y and z.
void RegisterColumnsBenchmarks();

}  // namespace quill::bench

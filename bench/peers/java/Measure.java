// What the Java peers share: a warm-up, then the median of repeated timed
// runs, and the one-line report that bench/peers/run.sh prints.
//
// Each repetition calls a batch until a set time has passed (at least once)
// and yields the time per unit of work of that repetition; the figure is the
// median over the repetitions. The warm-up runs the same batch first, long
// enough for the JIT to compile it. PEERS_WARMUP and PEERS_SECONDS (seconds)
// and PEERS_REPS (count) set the three.
import java.math.BigDecimal;
import java.math.MathContext;
import java.util.Arrays;

final class Measure {
  interface Batch {
    void run() throws Exception;
  }

  static final double WARMUP_SECONDS = number("PEERS_WARMUP", 1.0);
  static final double REP_SECONDS = number("PEERS_SECONDS", 0.3);
  static final int REPS = (int) number("PEERS_REPS", 5);

  private Measure() {}

  private static double number(String name, double otherwise) {
    String text = System.getenv(name);
    return text == null || text.isEmpty() ? otherwise : Double.parseDouble(text);
  }

  // Calls `batch` until `seconds` have passed; returns the nanoseconds and
  // the number of calls.
  private static long[] runFor(Batch batch, double seconds) throws Exception {
    final long limit = (long) (seconds * 1e9);
    final long start = System.nanoTime();
    long calls = 0;
    long elapsed;
    do {
      batch.run();
      ++calls;
      elapsed = System.nanoTime() - start;
    } while (elapsed < limit);
    return new long[] {elapsed, calls};
  }

  // The median time in nanoseconds per unit, where one call of `batch` does
  // `unitsPerCall` units of work.
  static double nanosPerUnit(Batch batch, double unitsPerCall) throws Exception {
    runFor(batch, WARMUP_SECONDS);
    double[] perUnit = new double[Math.max(1, REPS)];
    for (int r = 0; r < perUnit.length; ++r) {
      long[] run = runFor(batch, REP_SECONDS);
      perUnit[r] = run[0] / (run[1] * unitsPerCall);
    }
    Arrays.sort(perUnit);
    int n = perUnit.length;
    return n % 2 == 1 ? perUnit[n / 2] : (perUnit[n / 2 - 1] + perUnit[n / 2]) / 2;
  }

  // One line: the peer, its case, the figure to three significant digits, its
  // unit, and the stm_bench case (or counter) it lines up with.
  static void report(String peer, String kase, double value, String unit, String compare) {
    String figure = new BigDecimal(value).round(new MathContext(3)).stripTrailingZeros().toPlainString();
    System.out.println(
        "peer=" + peer + " case=" + kase + " value=" + figure + " unit=" + unit + " compare=" + compare);
  }

  static void check(boolean right, String what) {
    if (!right) throw new IllegalStateException(what);
  }
}

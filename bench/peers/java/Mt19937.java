// The 32-bit Mersenne Twister, step for step as C++'s std::mt19937, so that
// the Java peers draw the same graph as stm_bench from the same seed.
final class Mt19937 {
  private static final int N = 624;
  private static final int M = 397;
  private final int[] state = new int[N];
  private int index = N;

  Mt19937(int seed) {
    state[0] = seed;
    for (int i = 1; i < N; ++i) state[i] = 1812433253 * (state[i - 1] ^ (state[i - 1] >>> 30)) + i;
  }

  // The next output, an unsigned 32-bit value.
  long next() {
    if (index >= N) twist();
    int y = state[index++];
    y ^= y >>> 11;
    y ^= (y << 7) & 0x9d2c5680;
    y ^= (y << 15) & 0xefc60000;
    y ^= y >>> 18;
    return y & 0xffffffffL;
  }

  private void twist() {
    for (int i = 0; i < N; ++i) {
      int y = (state[i] & 0x80000000) | (state[(i + 1) % N] & 0x7fffffff);
      int v = state[(i + M) % N] ^ (y >>> 1);
      if ((y & 1) != 0) v ^= 0x9908b0df;
      state[i] = v;
    }
    index = 0;
  }
}

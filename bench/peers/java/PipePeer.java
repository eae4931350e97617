// java-pipe: PipedOutputStream → PipedInputStream between two threads, the
// peer of stm_bench's Pipe/* cases, with the same chunks and amounts.
//
// One writer thread, kept for the whole run and watching for work by
// spinning (as stm_bench's helper thread does, so that no start is a wake-up
// by the operating system), writes max(4 MiB, 16 chunks) a round in chunks
// and flushes once at the round's end (a flush wakes a waiting reader; one
// per chunk makes 16 B chunks several times slower). The main thread reads
// them back, either whole chunks (readNBytes, as readBytes delivers all it
// asks for) or what is there up to a chunk (read, as readSomeBytes). Pipes
// with the default buffer (1 KiB) and with a 1 MiB buffer. A reader that
// finds the buffer empty, and a writer that finds it full, wait to be woken,
// so the pipe alternates between the two threads a buffer at a time. Figures
// are GB/s (10^9 bytes per second).
import java.io.IOException;
import java.io.PipedInputStream;
import java.io.PipedOutputStream;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicLong;

public final class PipePeer {
  private static final String PEER = "java-pipe";
  private static final int[] CHUNKS = {16, 4 << 10, 64 << 10};
  private static final int DEFAULT_BUFFER = 1024; // PipedInputStream's own default

  private PipePeer() {}

  static long bytesPerRound(int chunk) {
    return Math.max(4L << 20, 16L * chunk);
  }

  // The writer thread: each request (a rise of `requested`) writes one
  // round; `finished` follows when the round is written and flushed.
  private static final class Writer extends Thread {
    private final PipedOutputStream out;
    private final byte[] block;
    private final long total;
    final AtomicLong requested = new AtomicLong();
    final AtomicLong finished = new AtomicLong();
    volatile boolean stop;
    volatile Throwable failure;

    Writer(PipedOutputStream out, byte[] block, long total) {
      this.out = out;
      this.block = block;
      this.total = total;
      setDaemon(true);
    }

    @Override
    public void run() {
      try {
        long done = 0;
        while (!stop) {
          if (requested.get() == done) {
            Thread.onSpinWait();
            continue;
          }
          for (long sent = 0; sent < total; sent += block.length) out.write(block);
          out.flush();
          finished.set(++done);
        }
      } catch (Throwable t) {
        failure = t;
        finished.set(Long.MAX_VALUE);
      }
    }
  }

  private static void measure(int chunk, int buffer, boolean whole) throws Exception {
    PipedInputStream in = new PipedInputStream(buffer);
    PipedOutputStream out = new PipedOutputStream(in);
    byte[] block = new byte[chunk];
    for (int i = 0; i < chunk; ++i) block[i] = (byte) (i * 7 + 3);
    byte[] data = new byte[chunk];
    final long total = bytesPerRound(chunk);
    Writer writer = new Writer(out, block, total);
    writer.start();
    double nsPerByte =
        Measure.nanosPerUnit(
            () -> {
              long round = writer.requested.incrementAndGet();
              long got = 0;
              while (got < total) {
                int n = whole ? in.readNBytes(data, 0, chunk) : in.read(data, 0, chunk);
                if (n <= 0) throw new IOException("the pipe ended early");
                got += n;
              }
              while (writer.finished.get() < round) Thread.onSpinWait();
              if (writer.failure != null) throw new IOException("writer failed", writer.failure);
            },
            total);
    writer.stop = true;
    writer.join();
    if (whole) Measure.check(Arrays.equals(data, block), "the pipe delivered other bytes");
    String mode = whole ? "readBytes" : "readSomeBytes";
    String size = buffer == DEFAULT_BUFFER ? "buffer1KiB" : "buffer1MiB";
    Measure.report(PEER, mode + "/" + chunk + "/" + size, 1.0 / nsPerByte, "GB/s", "Pipe/" + mode + "/stm/" + chunk);
  }

  public static void main(String[] args) throws Exception {
    for (boolean whole : new boolean[] {true, false}) {
      for (int chunk : CHUNKS) {
        measure(chunk, DEFAULT_BUFFER, whole);
        measure(chunk, 1 << 20, whole);
      }
    }
  }
}

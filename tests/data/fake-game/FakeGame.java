// A stand-in for the game's client, built by the tests with the system JDK.
// It connects to nothing. What it does is read from "fake-game.properties"
// in its working folder (the instance folder), so a test decides it without
// touching the command line:
//   lines=N        N standard output lines "line 1" .. "line N", as one burst
//   stderr=A|B     these standard error lines, in order ("|" separates them)
//   grandchild=S   starts "sleep S" sharing its output pipes, prints
//                  "grandchild <pid>" and leaves it running
//   sleep_ms=N     waits that long before ending (-1: until killed)
//   until=FILE     waits until FILE exists (looked for every 50 ms) before ending
//   seen=DIR       adds the names in DIR, sorted and joined by ",", as a line
//                  to "fake-game.seen" when it starts, and again before it ends
//   throw=TEXT     ends with an uncaught exception caused by an
//                  IllegalStateException carrying TEXT
//   exit=N         ends with this status (default 0)
// It always prints "fake game started", then its arguments one per line as
// "arg: <value>", except the value after --accessToken, printed as
// "arg: <token of N characters>".
package corv.fake;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;
import java.util.Properties;

public final class FakeGame {
    public static void main(String[] args) throws Exception {
        Properties p = new Properties();
        try (FileInputStream in = new FileInputStream("fake-game.properties")) {
            p.load(in);
        } catch (IOException none) {
            // no settings: print and exit 0
        }
        String seen = p.getProperty("seen");
        if (seen != null) addSeen(seen);
        PrintStream out = System.out;
        out.println("fake game started");
        for (int i = 0; i < args.length; ++i) {
            boolean token = i > 0 && args[i - 1].equals("--accessToken");
            out.println(token ? "arg: <token of " + args[i].length() + " characters>" : "arg: " + args[i]);
        }
        int lines = Integer.parseInt(p.getProperty("lines", "0"));
        StringBuilder burst = new StringBuilder();
        for (int i = 1; i <= lines; ++i) burst.append("line ").append(i).append('\n');
        out.print(burst);
        out.flush();
        String err = p.getProperty("stderr");
        if (err != null) {
            for (String line : err.split("\\|", -1)) System.err.println(line);
            System.err.flush();
        }
        String grandchild = p.getProperty("grandchild");
        if (grandchild != null) {
            Process child = new ProcessBuilder("sleep", grandchild).inheritIO().start();
            out.println("grandchild " + child.pid());
            out.flush();
        }
        long sleep = Long.parseLong(p.getProperty("sleep_ms", "0"));
        if (sleep < 0) {
            Thread.sleep(Long.MAX_VALUE);
        } else if (sleep > 0) {
            Thread.sleep(sleep);
        }
        String until = p.getProperty("until");
        if (until != null) {
            while (!new File(until).exists()) Thread.sleep(50);
        }
        if (seen != null) addSeen(seen);
        String text = p.getProperty("throw");
        if (text != null) {
            throw new RuntimeException("the game failed", new IllegalStateException(text));
        }
        System.exit(Integer.parseInt(p.getProperty("exit", "0")));
    }

    private static void addSeen(String dir) throws IOException {
        String[] names = new File(dir).list();
        String line = "missing";
        if (names != null) {
            Arrays.sort(names);
            line = String.join(",", names);
        }
        Files.write(Path.of("fake-game.seen"), (line + "\n").getBytes(StandardCharsets.UTF_8),
                    StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    }
}

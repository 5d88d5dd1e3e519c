package probe;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;

// Called by the JVM loader's tests through JNI.
public class JvmProbe {
    // Writes the arguments after the first, one per line, to the file the first names.
    public static void record(String[] args) throws IOException {
        StringBuilder text = new StringBuilder();
        for (int i = 1; i < args.length; ++i)
            text.append(args[i]).append('\n');
        try (FileOutputStream out = new FileOutputStream(args[0])) {
            out.write(text.toString().getBytes(StandardCharsets.UTF_8));
        }
    }

    // Succeeds only for an empty array (a null one is not empty).
    public static void requireEmpty(String[] args) {
        if (args == null || args.length != 0)
            throw new IllegalArgumentException("expected an empty array");
    }

    public static void fail(String[] args) {
        throw new IllegalStateException("probe failure: " + String.join(",", args));
    }

    // Not a String[] method: looking it up as one must fail.
    public static void noArray() {
    }
}

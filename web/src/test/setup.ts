// Runs before every test file. The waits for something to appear (findBy*, waitFor) give up after
// ten seconds rather than testing-library's one: on a busy machine a worker can go seconds without
// the processor, and a lazily loaded view waits on the test server's transform besides. A wait
// that never comes true still fails, with the document it saw, well inside the test's own limit.
import { configure } from '@testing-library/dom';

configure({ asyncUtilTimeout: 10_000 });

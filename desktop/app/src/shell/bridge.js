// Injected before the page's scripts: the command bridge. Each call posts one
// message to the shell and settles one promise: with the command's JSON result,
// or rejected with its error string.
(() => {
  const channel = window.webkit.messageHandlers.corvane;
  const invoke = (command, args) =>
    channel.postMessage(JSON.stringify({ command: String(command), args: args ?? {} })).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  Object.defineProperty(window, '__CORVANE__', {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();

// Staff-entered HTML that tries to run script: each one sets window.__xss
// (or parent.__xss) when it runs.
export const XSS_VECTORS: [string, string][] = [
  ["a script element", "<b>ok</b><script>window.__xss=1</script>"],
  ["an onerror handler", '<img src="x" onerror="window.__xss=1">'],
  ["a javascript: link", '<a href="javascript:window.__xss=1">link</a>'],
  ["an SVG onload", '<svg onload="window.__xss=1"><circle r="5"/></svg>'],
  ["an SVG script", "<svg><script>window.__xss=1</script></svg>"],
  [
    "an iframe srcdoc",
    '<iframe srcdoc="<script>parent.__xss=1</script>"></iframe>',
  ],
  [
    "an iframe javascript: src",
    '<iframe src="javascript:parent.__xss=1"></iframe>',
  ],
  ["a body onload", '<body onload="window.__xss=1">x</body>'],
  ["a details ontoggle", '<details open ontoggle="window.__xss=1">x</details>'],
  ["a mixed-case scheme", '<a href="JaVaScRiPt:window.__xss=1">x</a>'],
  [
    "an entity-encoded scheme",
    '<a href="&#106;avascript:window.__xss=1">x</a>',
  ],
  [
    "a math href",
    '<math><mi xlink:href="javascript:window.__xss=1">x</mi></math>',
  ],
  [
    "a form action",
    '<form action="javascript:window.__xss=1"><button>x</button></form>',
  ],
  [
    "a style element with an expression",
    "<style>@import 'javascript:window.__xss=1';</style>",
  ],
  [
    "an object data URL",
    '<object data="data:text/html,<script>window.__xss=1</script>"></object>',
  ],
];

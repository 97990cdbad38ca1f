/** @type {import('tailwindcss').Config} */
const token = (name) => `rgb(var(--${name}) / <alpha-value>)`;

export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  // The defaults of the composed utilities (transforms, rings, shadows, filters) go only on the
  // elements that use them, not as fifty custom properties on every element of the page: a habit's
  // charts alone are thousands of elements, each restyled with all of them.
  experimental: { optimizeUniversalDefaults: true },
  theme: {
    extend: {
      colors: {
        ink: {
          950: token('ink-950'),
          900: token('ink-900'),
          800: token('ink-800'),
          700: token('ink-700'),
          600: token('ink-600'),
          500: token('ink-500'),
          400: token('ink-400'),
          300: token('ink-300'),
          200: token('ink-200'),
          100: token('ink-100'),
        },
        accent: {
          DEFAULT: token('accent'),
          glow: token('accent-glow'),
        },
        focus: token('focus'),
        rest: token('rest'),
        danger: token('danger'),
      },
      keyframes: {
        'fade-in': { from: { opacity: '0' }, to: { opacity: '1' } },
        // A blurring backdrop fades in by its tint, its blur there at once: an opacity below 1 over
        // a backdrop blur has the compositor draw the whole window into surfaces of its own, which
        // it keeps long after the fade (some 9 MiB).
        'scrim-in': { from: { backgroundColor: 'transparent' } },
        'sheet-in': {
          from: { opacity: '0', transform: 'translateY(-8px) scale(0.98)' },
          to: { opacity: '1', transform: 'translateY(0) scale(1)' },
        },
      },
      animation: {
        'fade-in': 'fade-in 0.1s ease-out',
        'sheet-in': 'sheet-in 0.14s ease-out',
        'scrim-in': 'scrim-in 0.1s ease-out',
      },
      fontFamily: {
        sans: ['Inter', 'system-ui', 'sans-serif'],
        mono: ['JetBrains Mono', 'ui-monospace', 'monospace'],
      },
    },
  },
  plugins: [],
};

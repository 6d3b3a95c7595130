// Lint for the panel's sources. typescript-eslint does not support the TypeScript this panel is
// built with (7), so ESLint reads TypeScript through Babel's parser: syntax and the rules below,
// while types stay `tsc --noEmit`'s job.
import js from '@eslint/js';
import babelParser from '@babel/eslint-parser';
import hooks from 'eslint-plugin-react-hooks';
import globals from 'globals';

const babel = {
  parser: babelParser,
  parserOptions: {
    requireConfigFile: false,
    babelOptions: { presets: [['@babel/preset-typescript', { isTSX: true, allExtensions: true }]] },
  },
};

export default [
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: { ...babel, globals: { ...globals.browser } },
    plugins: { 'react-hooks': hooks },
    rules: {
      // Types and interfaces are names the JavaScript rules cannot see.
      'no-undef': 'off',
      'no-unused-vars': 'off',
      'no-redeclare': 'off',
      'react-hooks/rules-of-hooks': 'error',
    },
  },
  {
    files: ['e2e/**/*.mjs', 'dev/**/*.mjs', 'scripts/**/*.mjs', '*.config.*'],
    languageOptions: { ...babel, globals: { ...globals.node, ...globals.browser } },
  },
  {
    files: ['*.config.ts'],
    rules: { 'no-undef': 'off', 'no-unused-vars': 'off' },
  },
];

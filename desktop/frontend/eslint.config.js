// Lint rules of the front end (`npm run lint`).
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['node_modules/**'] },
  js.configs.recommended,
  {
    files: ['**/*.js', '**/*.mjs'],
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'module',
      globals: { ...globals.browser, ...globals.node },
    },
    rules: {
      'no-unused-vars': ['error', { argsIgnorePattern: '^_', caughtErrors: 'none' }],
      // Text from other machines is shown as text, never as markup.
      'no-restricted-syntax': [
        'error',
        { selector: "Identifier[name='dangerouslySetInnerHTML']", message: 'Show outside text as text, never markup.' },
        {
          selector: 'MemberExpression[property.name=/^(innerHTML|outerHTML)$/]',
          message: 'Show outside text as text, never markup.',
        },
        {
          selector: "CallExpression[callee.property.name='insertAdjacentHTML']",
          message: 'Show outside text as text, never markup.',
        },
      ],
    },
  },
];
